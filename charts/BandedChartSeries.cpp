// The chart's items: feeding and merging by time, the per-item time flags
// and their index, and the min/max summary of the prices.
//
// Everything per item is computed when the item arrives (appended, or from
// the first merged item on), never per layout: a layout only picks the time
// grid, and TimePoints combines that choice with the item's stored bits.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "charts/BandedChart.h"
#include "charts/BandedChartInternal.h"

namespace tarvo::charts {

using namespace detail;

// --- TSeriesMinMax ----------------------------------------------------------------------

namespace {
// Zero and NaN count as no value: every min/max below skips them, so a block holding only such
// values keeps lo above hi.
bool HasValue(double v) noexcept {
  return v != 0 && !std::isnan(v);
}
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

void TSeriesMinMax::Clear() {
  fValues.clear();
  fLevels.clear();
  fSparse.clear();
}

// fLevels[0] holds each block's min and max over kBlock values, each level above pairs two entries
// of the one below, and fSparse is sized by the node count of level kSparseBase.
void TSeriesMinMax::Assign(std::span<const double> values) {
  fValues.clear();
  fValues.reserve(values.size() + values.size() / 4 + kBlock);  // room for appends
  fValues.assign(values.begin(), values.end());
  fLevels.clear();
  RebuildFrom(0);
}

// Only the last block can change; RebuildFrom redoes it and, at each level above, the entries from
// its ancestor on.
void TSeriesMinMax::Append(double value) {
  fValues.push_back(value);
  RebuildFrom((fValues.size() - 1) / kBlock);
}

// The tree keeps its shape here, so one entry per level is recomputed by walking up one parent at
// a time.
void TSeriesMinMax::Set(int index, double value) {
  if (index < 0 || index >= Count()) throw std::out_of_range("TSeriesMinMax::Set");
  fValues[static_cast<std::size_t>(index)] = value;
  // Only the block and its ancestors change.
  std::size_t b = static_cast<std::size_t>(index) / kBlock;
  MinMax m{kInf, -kInf};
  const std::size_t end = std::min(fValues.size(), (b + 1) * kBlock);
  for (std::size_t i = b * kBlock; i < end; ++i)
    if (HasValue(fValues[i])) m = {std::min(m.lo, fValues[i]), std::max(m.hi, fValues[i])};
  fLevels[0][b] = m;
  for (std::size_t k = 1; k < fLevels.size(); ++k) {
    b /= 2;
    const auto& below = fLevels[k - 1];
    MinMax p = below[2 * b];
    if (2 * b + 1 < below.size())
      p = {std::min(p.lo, below[2 * b + 1].lo), std::max(p.hi, below[2 * b + 1].hi)};
    fLevels[k][b] = p;
  }
  // The sparse table exists only when level kSparseBase does; node is the block's ancestor there,
  // and UpdateSparse(node, node) refreshes each entry spanning it.
  if (fLevels.size() > kSparseBase) {
    const std::size_t node = static_cast<std::size_t>(index) / kBlock >> kSparseBase;
    UpdateSparse(node, node);
  }
}

// Index may equal Count() to append; the values after index move, so every block from the one
// holding index is rebuilt.
void TSeriesMinMax::Insert(int index, std::span<const double> values) {
  if (index < 0 || index > Count()) throw std::out_of_range("TSeriesMinMax::Insert");
  fValues.insert(fValues.begin() + index, values.begin(), values.end());
  RebuildFrom(static_cast<std::size_t>(index) / kBlock);
}

// A negative count or one not below Count() changes nothing; 0 drops the levels too, else the
// block holding the new last value, possibly now partial, is rebuilt and the levels shrink.
void TSeriesMinMax::Truncate(int count) {
  if (count < 0 || count >= Count()) return;
  fValues.resize(static_cast<std::size_t>(count));
  if (count == 0) {
    fLevels.clear();
    fSparse.clear();
    return;
  }
  RebuildFrom((static_cast<std::size_t>(count) - 1) / kBlock);
}

// size is the block count rounded up, so a partial last block still gets an entry.
void TSeriesMinMax::RebuildFrom(std::size_t block) {
  std::size_t size = (fValues.size() + kBlock - 1) / kBlock;
  if (size == 0) {
    fLevels.clear();
    fSparse.clear();
    return;
  }
  const std::size_t firstBlock = block;
  if (fLevels.empty()) fLevels.emplace_back();
  fLevels[0].resize(size);
  for (std::size_t b = block; b < size; ++b) {
    MinMax m{kInf, -kInf};
    const std::size_t end = std::min(fValues.size(), (b + 1) * kBlock);
    for (std::size_t i = b * kBlock; i < end; ++i)
      if (HasValue(fValues[i])) m = {std::min(m.lo, fValues[i]), std::max(m.hi, fValues[i])};
    fLevels[0][b] = m;
  }
  std::size_t k = 0;
  while (size > 1) {
    // Each level halves rounded up and block follows the first changed entry's parent; 5 blocks
    // give levels of 5, 3, 2 and 1 entries, an odd last entry copied up alone.
    const std::size_t up = (size + 1) / 2;
    block /= 2;
    if (fLevels.size() <= k + 1) fLevels.emplace_back();
    fLevels[k + 1].resize(up);
    const auto& below = fLevels[k];
    for (std::size_t b = block; b < up; ++b) {
      MinMax p = below[2 * b];
      if (2 * b + 1 < size)
        p = {std::min(p.lo, below[2 * b + 1].lo), std::max(p.hi, below[2 * b + 1].hi)};
      fLevels[k + 1][b] = p;
    }
    size = up;
    ++k;
  }
  // Drops levels left over from a longer series.
  fLevels.resize(k + 1);
  if (fLevels.size() <= kSparseBase) {
    fSparse.clear();
    return;
  }
  const std::size_t nodes = fLevels[kSparseBase].size();
  UpdateSparse(std::min(firstBlock >> kSparseBase, nodes - 1), nodes - 1);
}

// fSparse[j-1] holds, per start i, the min and max of 2^j consecutive base nodes, joined from two
// halves at i and i + 2^(j-1); levels counts the j with 2^j <= nodes, so 5 nodes give spans 2 and
// 4.
void TSeriesMinMax::UpdateSparse(std::size_t first, std::size_t last) {
  const std::size_t nodes = fLevels[kSparseBase].size();
  std::size_t levels = 0;  // j = 1.. while 2^j <= nodes
  while ((std::size_t{2} << levels) <= nodes) ++levels;
  fSparse.resize(levels);
  for (std::size_t j = 1; j <= levels; ++j) {
    const std::size_t span = std::size_t{1} << j, half = span / 2;
    auto& level = fSparse[j - 1];
    level.resize(nodes - span + 1);
    const auto& below = SparseLevel(j - 1);
    // The entries i .. i + span - 1 that meet first..last.
    const std::size_t from = first >= span - 1 ? first - (span - 1) : 0;
    const std::size_t to = std::min(last, level.size() - 1);
    for (std::size_t i = from; i <= to; ++i)
      level[i] = {std::min(below[i].lo, below[i + half].lo),
                  std::max(below[i].hi, below[i + half].hi)};
  }
}

// Clamps Lo and Hi into 0..Count()-1 and returns false on an empty range or when every value in it
// is zero or NaN, leaving Min and Max untouched.
bool TSeriesMinMax::Range(int Lo, int Hi, double& Min, double& Max) const {
  const long long n = Count();
  long long lo = std::max<long long>(Lo, 0), hi = std::min<long long>(Hi, n - 1);
  if (lo > hi) return false;
  double mn = kInf, mx = -kInf;
  auto raw = [&](long long from, long long to) {
    for (long long i = from; i <= to; ++i) {
      const double v = fValues[static_cast<std::size_t>(i)];
      if (HasValue(v)) {
        mn = std::min(mn, v);
        mx = std::max(mx, v);
      }
    }
  };
  // Callers walk the series in adjacent ranges of about one length (one per
  // pixel column): start fetching the far end of the next one, which lies a
  // page or more away, while this one is answered.
  __builtin_prefetch(&fValues[static_cast<std::size_t>(std::min(n - 1, 2 * hi - lo + 1))]);
  const long long bl = lo / kBlock, bh = hi / kBlock;
  if (bl == bh) {
    raw(lo, hi);
  } else {
    raw(lo, (bl + 1) * kBlock - 1);
    raw(bh * kBlock, hi);
    // The whole blocks between the ends: single blocks up to the base nodes
    // of the sparse table, then two overlapping entries of it.
    const long long a = bl + 1, b = bh - 1;
    auto take = [&](const MinMax& m) {
      mn = std::min(mn, m.lo);
      mx = std::max(mx, m.hi);
    };
    auto blocks = [&](long long from, long long to) {
      for (long long i = from; i <= to; ++i) take(fLevels[0][static_cast<std::size_t>(i)]);
    };
    constexpr long long per = 1LL << kSparseBase;
    // Base nodes lying wholly inside blocks a..b: with per 4, a 3 and b 14, first is 1 and last 2,
    // so blocks 4..11 come from the table and 3 and 12..14 singly.
    const long long first = (a + per - 1) / per, last = (b + 1) / per - 1;  // whole base nodes
    if (fLevels.size() <= kSparseBase || first > last) {
      blocks(a, b);  // fewer than 2 * per blocks, or none
    } else {
      blocks(a, first * per - 1);
      blocks((last + 1) * per, b);
      const auto len = static_cast<std::size_t>(last - first + 1);
      // j is floor(log2(len)); the two entries of 2^j nodes, one at first and one ending at last,
      // may overlap, which min and max tolerate: len 5 uses spans of 4 at first and first + 1.
      const std::size_t j = static_cast<std::size_t>(std::bit_width(len)) - 1;
      const auto& level = SparseLevel(j);
      take(level[static_cast<std::size_t>(first)]);
      take(level[static_cast<std::size_t>(last) + 1 - (std::size_t{1} << j)]);
    }
  }
  if (mn > mx) return false;
  Min = mn;
  Max = mx;
  return true;
}

// --- items ---------------------------------------------------------------------------------

TCustomTimeBandChart::ItemInfo TCustomTimeBandChart::Describe(TDateTime t) {
  // Throws EChartError on an invalid time; March of year Y gives yearMonth Y*12 + 2, so dividing
  // by 12 recovers a non-negative year, and bit g of grids marks time grid g.
  if (!ValidDateTime(t)) throw EChartError("An item's time is not a valid date-time");
  ItemInfo info{};
  info.ms = ToMs(t);
  const Civil c = Split(info.ms);
  info.day = static_cast<std::int32_t>(c.day);
  info.yearMonth = c.year * 12 + (c.month - 1);
  for (int g = 0; g < kTimeGridCount; ++g)
    if (OnGrid(TimeGridScale[static_cast<std::size_t>(g)], c))
      info.grids = static_cast<std::uint16_t>(info.grids | (1u << g));
  return info;
}

std::vector<TCustomTimeBandChart::ItemInfo> TCustomTimeBandChart::DescribeBlock(
    std::span<const TTimePrice> data) {
  // Validates the whole block before the caller changes anything: too many items, or times not
  // strictly rising (an equal millisecond too), raise EChartError.
  if (data.size() > static_cast<std::size_t>(kMaxItems)) throw EChartError("Too many items");
  std::vector<ItemInfo> infos;
  // Room for appends: a filled chart usually grows at its end next.
  infos.reserve(data.size() + data.size() / 4 + 16);
  for (const TTimePrice& item : data) {
    infos.push_back(Describe(item.Time));
    if (infos.size() > 1 && infos.back().ms <= infos[infos.size() - 2].ms)
      throw EChartError("Items are not in rising time order");
  }
  return infos;
}

std::span<const TTimePrice> TCustomTimeBandChart::Normalize(std::span<const TTimePrice> data,
                                                            int start, int count) noexcept {
  // A start outside the data becomes 0, a negative count means all, and the count is cut to what
  // remains: length 10, start 7, count 5 gives items 7..9.
  const auto length = static_cast<long long>(data.size());
  long long s = start, c = count;
  if (s < 0 || s >= length) s = 0;
  if (c < 0) c = length;
  c = std::min(c, length - s);
  return data.subspan(static_cast<std::size_t>(s), static_cast<std::size_t>(c));
}

// Rounds up to a multiple of 16: 17 items give a capacity of 32; a count within the capacity
// leaves it.
void TCustomTimeBandChart::GrowTo(int count) {
  // The store's length grows by 16 items whenever it is full; the memory
  // under it grows geometrically, so that a long series keeps appends cheap.
  if (count > fCapacity) fCapacity = ((count - 1) / 16 + 1) * 16;
}

// Lists 0 to 3 hold indexes of items opening a day, week, month and year, list 4 + g those on grid
// g, each rising with fFlagMs beside it; entries from index on are popped, then items are redone
// in order, each reading its predecessor's current fInfo.
void TCustomTimeBandChart::RecomputeFlagsFrom(int index) {
  for (std::size_t l = 0; l < fFlagItems.size(); ++l) {
    auto& list = fFlagItems[l];
    while (!list.empty() && list.back() >= index) list.pop_back();
    fFlagMs[l].resize(list.size());
  }
  auto add = [this](std::size_t list, int i, std::int64_t ms) {
    fFlagItems[list].push_back(i);
    fFlagMs[list].push_back(ms);
  };
  const int n = ItemCount();
  for (int i = index; i < n; ++i) {
    ItemInfo& info = fInfo[static_cast<std::size_t>(i)];
    const ItemInfo* prev = i > 0 ? &fInfo[static_cast<std::size_t>(i) - 1] : nullptr;
    std::int32_t weekStart = prev ? prev->weekStart : std::numeric_limits<std::int32_t>::min();
    std::uint8_t flags = 0;
    if (!prev || info.day != prev->day) {
      // A new month when (year, month) changes, a new year when the year
      // does: the day of month alone misses a month across a longer gap.
      if (!prev || info.yearMonth != prev->yearMonth) flags |= tpMonth;
      if (!prev || info.yearMonth / 12 != prev->yearMonth / 12) flags |= tpYear;
      // A week opens once the item lies more than 7 days past the start of day weekStart;
      // weekStart then moves back (isoDow + 1) % 7 days from the item's day, 3 when isoDow is 2.
      if (!prev || info.ms - static_cast<std::int64_t>(weekStart) * kMsPerDay > 7 * kMsPerDay) {
        flags |= tpWeek;
        const int isoDow = static_cast<int>(((info.day + 5) % 7 + 7) % 7);
        weekStart = info.day - (isoDow + 1) % 7;  // the Sunday on or before
      }
      // An item on the same day as its predecessor gets no calendar flag.
      flags |= tpGrid | tpDay;
    }
    info.calendar = flags;
    info.weekStart = weekStart;
    if (flags & tpDay) add(0, i, info.ms);
    if (flags & tpWeek) add(1, i, info.ms);
    if (flags & tpMonth) add(2, i, info.ms);
    if (flags & tpYear) add(3, i, info.ms);
    // Each set bit of grids, lowest first (bits & (bits - 1) clears it), lists the item under that
    // grid whether or not the day changed.
    for (unsigned bits = info.grids; bits != 0; bits &= bits - 1)
      add(4 + static_cast<std::size_t>(std::countr_zero(bits)), i, info.ms);
  }
}

// tpGrid is added when the item lies on grid fGrid, never when fGrid is negative; an out-of-range
// index throws from at().
std::uint8_t TCustomTimeBandChart::TimePoints(int Index) const {
  const ItemInfo& info = fInfo.at(static_cast<std::size_t>(Index));
  std::uint8_t flags = info.calendar;
  if (fGrid >= 0 && ((info.grids >> fGrid) & 1u)) flags |= tpGrid;
  return flags;
}

// Returns the first index at or after Index in a list the mask selects, or ItemCount() if none;
// the binary search relies on RecomputeFlagsFrom keeping each list in rising index order.
int TCustomTimeBandChart::NextTimePoint(int Index, std::uint8_t mask) const {
  const int n = ItemCount();
  int best = n;
  auto probe = [&](const std::vector<std::int32_t>& list) {
    const auto it = std::lower_bound(list.begin(), list.end(), Index);
    if (it != list.end()) best = std::min(best, static_cast<int>(*it));
  };
  if (mask & (tpGrid | tpDay)) probe(fFlagItems[0]);  // a new day carries tpGrid too
  if ((mask & tpGrid) && fGrid >= 0) probe(fFlagItems[4 + static_cast<std::size_t>(fGrid)]);
  if (mask & tpWeek) probe(fFlagItems[1]);
  if (mask & tpMonth) probe(fFlagItems[2]);
  if (mask & tpYear) probe(fFlagItems[3]);
  return best;
}

TDateTime TCustomTimeBandChart::GetTimeItems(int Index) const {
  return Item(Index).Time;
}

const TTimePrice& TCustomTimeBandChart::Item(int Index) const {
  if (Index < 0 || Index >= ItemCount()) throw std::out_of_range("Item index out of range");
  return fItems[static_cast<std::size_t>(Index)];
}

// On false Min and Max keep their previous values.
bool TCustomTimeBandChart::PriceRange(int Lo, int Hi, Extended& Min, Extended& Max) const {
  double mn = 0, mx = 0;
  if (!fPrices.Range(Lo, Hi, mn, mx)) return false;
  Min = mn;
  Max = mx;
  return true;
}

// Replaces all items; DescribeBlock runs first so a bad block throws with the chart untouched, and
// capacity becomes the next multiple of 16 above the size, 16 items giving 32.
void TCustomTimeBandChart::Fill(std::span<const TTimePrice> aData, int aStart, int aCount) {
  CheckUIThread("TCustomTimeBandChart::Fill");
  const std::span<const TTimePrice> block = Normalize(aData, aStart, aCount);
  std::vector<ItemInfo> infos = DescribeBlock(block);  // throws before anything changes
  fItems.clear();
  fItems.reserve(block.size() + block.size() / 4 + 16);
  fItems.assign(block.begin(), block.end());
  fInfo = std::move(infos);
  fCapacity = (static_cast<int>(block.size()) / 16 + 1) * 16;
  std::vector<double> prices(block.size());
  for (std::size_t i = 0; i < block.size(); ++i) prices[i] = block[i].Price;
  fPrices.Assign(prices);
  RecomputeFlagsFrom(0);
  ComputeView(true);
}

// The last item's millisecond overwrites it and only refreshes the view; a later one appends with
// flags for the new item alone; an earlier one goes through the block merge.
void TCustomTimeBandChart::Feed(TDateTime Value, double Close) {
  CheckUIThread("TCustomTimeBandChart::Feed");
  const ItemInfo info = Describe(Value);
  const int n = ItemCount();
  if (n == 0) {
    fCapacity = 16;
    fItems.push_back({Value, Close});
    fInfo.push_back(info);
    fPrices.Append(Close);
    RecomputeFlagsFrom(0);
    ComputeView(true);
    return;
  }
  const std::int64_t last = fInfo.back().ms;
  if (info.ms == last) {
    fItems.back() = {Value, Close};
    fPrices.Set(n - 1, Close);
    RefreshView();
  } else if (info.ms > last) {
    if (n >= kMaxItems) throw EChartError("Too many items");
    GrowTo(n + 1);
    fItems.push_back({Value, Close});
    fInfo.push_back(info);
    fPrices.Append(Close);
    RecomputeFlagsFrom(n);
    ComputeView(false);
  } else {
    const TTimePrice item{Value, Close};
    Feed(std::span<const TTimePrice>(&item, 1));
  }
}

void TCustomTimeBandChart::Feed(std::span<const TTimePrice> aData, int aStart, int aCount) {
  CheckUIThread("TCustomTimeBandChart::Feed");
  if (ItemCount() == 0) return Fill(aData, aStart, aCount);
  const std::span<const TTimePrice> block = Normalize(aData, aStart, aCount);
  std::vector<ItemInfo> infos = DescribeBlock(block);
  if (block.empty()) return;
  const int n = ItemCount();
  // Written as a subtraction so the size check cannot overflow int.
  if (block.size() > static_cast<std::size_t>(kMaxItems - n)) throw EChartError("Too many items");

  // Block entirely after the last item: appended, with flags computed only for the new items.
  if (infos.front().ms > fInfo.back().ms) {  // all new: appended
    GrowTo(n + static_cast<int>(block.size()));
    fItems.insert(fItems.end(), block.begin(), block.end());
    fInfo.insert(fInfo.end(), infos.begin(), infos.end());
    std::vector<double> prices(block.size());
    for (std::size_t i = 0; i < block.size(); ++i) prices[i] = block[i].Price;
    fPrices.Insert(n, prices);
    RecomputeFlagsFrom(n);
    ComputeView(true);
    return;
  }

  // From the first existing item not earlier than the block on, merge the
  // two runs: the same millisecond replaces, anything else goes in order.
  const auto first = std::lower_bound(fInfo.begin(), fInfo.end(), infos.front().ms,
                                      [](const ItemInfo& a, std::int64_t ms) { return a.ms < ms; });
  // Items before k stay as they are. Merging existing 10, 20, 30 with block 20, 25 gives k 1 and
  // the run 20 (replaced), 25, 30, with inserted set.
  const auto k = static_cast<std::size_t>(first - fInfo.begin());
  std::vector<TTimePrice> items;
  std::vector<ItemInfo> merged;
  items.reserve(fItems.size() - k + block.size());
  merged.reserve(items.capacity());
  std::size_t i = k, j = 0;
  bool inserted = false;
  while (i < fItems.size() || j < block.size()) {
    if (j == block.size() || (i < fItems.size() && fInfo[i].ms < infos[j].ms)) {
      items.push_back(fItems[i]);
      merged.push_back(fInfo[i++]);
    } else {
      if (i < fItems.size() && fInfo[i].ms == infos[j].ms)
        ++i;  // replaced
      else
        inserted = true;
      items.push_back(block[j]);
      merged.push_back(infos[j++]);
    }
  }

  // With no insertion the times and item count are unchanged, so fInfo and the flag lists stay
  // valid and only items and prices are rewritten in place.
  if (!inserted) {  // only existing items changed: their prices
    for (std::size_t m = 0; m < items.size(); ++m) {
      fItems[k + m] = items[m];
      fPrices.Set(static_cast<int>(k + m), items[m].Price);
    }
    RefreshView();
    return;
  }
  // Otherwise the tail from k is rebuilt: items, infos and prices cut at k and the merged run
  // appended, then flags redone from k.
  GrowTo(static_cast<int>(k + items.size()));
  fItems.resize(k);
  fItems.insert(fItems.end(), items.begin(), items.end());
  fInfo.resize(k);
  fInfo.insert(fInfo.end(), merged.begin(), merged.end());
  std::vector<double> prices(items.size());
  for (std::size_t m = 0; m < items.size(); ++m) prices[m] = items[m].Price;
  fPrices.Truncate(static_cast<int>(k));
  fPrices.Insert(static_cast<int>(k), prices);
  RecomputeFlagsFrom(static_cast<int>(k));
  ComputeView(true);
}

}  // namespace tarvo::charts
