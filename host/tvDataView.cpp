/*
 * Keeps an ordered, filtered view of one table's records as a treap stored in a vector indexed by
 * record slot. Each node holds its subtree size, so Rank and Select convert between record and
 * position in tree depth. Open, SetOrderBy, Refilter and TableKeyChanged rebuild the whole tree:
 * keys are sorted once, then a balanced tree is built. The table's notifications insert or remove
 * single nodes and emit events carrying old and new indices, to early links before ordinary links.
 * While the table is frozen, events are flagged NotForDisplay and BatchEnded later sends one
 * reload.
 */
#include "host/tvDataView.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "host/tvDataInternal.h"
#include "host/tvDataUtils.h"
#include "platform/core/Text.h"

namespace tarvo {

// --- links ----------------------------------------------------------------------------

TMdsViewLink::~TMdsViewLink() {
  // Unhooks the link from its view's list, so the view never calls a destroyed link.
  SetView(nullptr);
}

// A link sits in one of the view's two lists, chosen by fCall: 1 means fEarlyLinks, whose members
// get each event before fLinks. Removing from the old list before adding to the new one keeps the
// link from being listed twice.
void TMdsViewLink::SetView(TMdsView* view) {
  if (fView) (fCall == 1 ? fView->fEarlyLinks : fView->fLinks).Remove(this);
  fView = view;
  if (fView) (fCall == 1 ? fView->fEarlyLinks : fView->fLinks).Add(this);
}

void TMdsViewLink::SetCall(int call) {
  // Any value other than 1 is treated as 0, so SetCall(5) acts like SetCall(0).
  call = call == 1 ? 1 : 0;
  if (call == fCall) return;
  // The link is detached under the old fCall and reattached under the new one. Changing fCall
  // while attached would make SetView look in the wrong list on removal.
  TMdsView* view = fView;
  SetView(nullptr);
  fCall = call;
  SetView(view);
}

// --- construction ----------------------------------------------------------------------

TMdsView::TMdsView(TMdsTable* table) : fTable(table) {
  // With a null table nothing is registered, and Open later reports ViewNoTable.
  if (fTable) {
    fTable->RegisterView(this);
    fOrder = EffectiveOrder();
  }
}

TMdsView::~TMdsView() {
  if (fTable) fTable->UnregisterView(this);
  // fView is cleared before ViewDestroyed runs, so the link's handler sees no view and its own
  // later SetView(nullptr) does nothing.
  auto detach = [](TMdsViewLink* link) {
    link->fView = nullptr;
    link->ViewDestroyed();
  };
  fEarlyLinks.ForEach(detach);
  fLinks.ForEach(detach);
}

std::vector<TMdsView::OrderItem> TMdsView::EffectiveOrder() const {
  // An explicit ORDER BY wins. Otherwise a non-internal view with a table sorts by the table's key
  // columns, ascending. An empty order means insertion order.
  if (!fOrderBy.empty() || !fTable || fInternal) return fOrderBy;
  std::vector<OrderItem> order;
  for (const TMdsColumn* c : fTable->fKey) order.push_back({c, false});
  return order;
}

void TMdsView::Open() {
  fUIThread.CalledOnValidThread("TMdsView::Open");
  if (!fTable) MdsError("ViewNoTable");
  fOpen = true;
  fOrder = EffectiveOrder();
  Rebuild();
  // fChangeState is reset only when the table is not frozen; during a batch the raised state lasts
  // until BatchEnded.
  MarkChanged(2);
  Emit(mveOpened, -1, -1, nullptr);
  if (!fTable || !fTable->IsFrozen()) fChangeState = 0;
}

void TMdsView::Close() {
  fUIThread.CalledOnValidThread("TMdsView::Close");
  // Closing a closed view does nothing; otherwise the tree is dropped and links get a reload
  // event.
  if (!fOpen) return;
  fOpen = false;
  fNodes.clear();
  fRoot = kNil;
  Reloaded();
}

// --- order and filter --------------------------------------------------------------------

void TMdsView::SetOrderBy(std::string_view orderBy) {
  fUIThread.CalledOnValidThread("TMdsView::SetOrderBy");
  if (!fTable) MdsError("ViewNoTable");
  std::vector<OrderItem> items;
  // Each comma-separated part must be a column name, optionally followed by ASC or DESC in any
  // letter case. Any other word count, or an unknown column, raises BadOrderBy before the current
  // order is touched.
  for (const std::string& part : Split(orderBy, ',')) {
    std::vector<std::string> words;
    for (const std::string& w : Split(part, ' ')) words.push_back(w);
    bool descending = false;
    if (words.size() == 2 && platform::SameTextAscii(words[1], "DESC")) {
      descending = true;
    } else if (words.size() == 2 && platform::SameTextAscii(words[1], "ASC")) {
      descending = false;
    } else if (words.size() != 1) {
      MdsError("BadOrderBy", {std::string(orderBy)});
    }
    const TMdsColumn* c = fTable->GetColumns().Find(words[0]);
    if (!c) MdsError("BadOrderBy", {std::string(orderBy)});
    bool repeated = false;
    // A column named twice keeps its first direction: "A DESC,A" sorts by A descending only.
    for (const OrderItem& it : items) repeated = repeated || it.column == c;
    if (!repeated) items.push_back({c, descending});
  }
  // The order is stored only after the whole text has parsed, so a failed call leaves the previous
  // order in force.
  fOrderByText = std::string(orderBy);
  fOrderBy = std::move(items);
  fOrder = EffectiveOrder();
  if (fOpen) {
    Rebuild();
    Reloaded();
  }
}

int TMdsView::GetSortMode(const TMdsColumn* column) const {
  // The result is the 1-based position in the order, negated for descending. With order "B, A
  // DESC", B gives 1, A gives -2, and an unlisted column gives 0.
  for (std::size_t i = 0; i < fOrder.size(); ++i)
    if (fOrder[i].column == column)
      return fOrder[i].descending ? -static_cast<int>(i + 1) : static_cast<int>(i + 1);
  return 0;
}

void TMdsView::SetFilter(std::shared_ptr<const IMdsRecordFilter> filter) {
  fUIThread.CalledOnValidThread("TMdsView::SetFilter");
  // Refilter does nothing on a closed view; the filter is still applied at the next Open.
  fFilter = std::move(filter);
  Refilter();
}

void TMdsView::Refilter() {
  fUIThread.CalledOnValidThread("TMdsView::Refilter");
  if (!fOpen) return;
  Rebuild();
  Reloaded();
}

bool TMdsView::Passes(const TMdsRecord* record) const {
  // No filter means every record shows.
  if (!fFilter) return true;
  try {
    return fFilter->Match(*record);
  } catch (...) {
    // A failing predicate must not leave the table half updated: the record
    // simply does not show.
    return false;
  }
}

int TMdsView::CompareRecords(const TMdsRecord* a, const TMdsRecord* b) const {
  // The first order column that differs decides, and descending negates it. PostedRaw's result
  // tells CompareCells whether each side is null.
  for (const OrderItem& item : fOrder) {
    const void *pa = nullptr, *pb = nullptr;
    std::size_t la = 0, lb = 0;
    bool ha = a->PostedRaw(item.column, pa, la);
    bool hb = b->PostedRaw(item.column, pb, lb);
    int c = detail::CompareCells(item.column->GetTypeCode(), ha, pa, la, hb, pb, lb);
    if (c != 0) return item.descending ? -c : c;
  }
  // The sequence tie-break makes the order total, so tree positions are deterministic and equal
  // keys keep insertion order.
  return a->fSeq < b->fSeq ? -1 : (a->fSeq > b->fSeq ? 1 : 0);
}

// --- the tree ------------------------------------------------------------------------------

std::uint32_t TMdsView::NextPrio() {
  // xorshift64*: cheap, and good enough to keep the tree balanced.
  fRandom ^= fRandom >> 12;
  fRandom ^= fRandom << 25;
  fRandom ^= fRandom >> 27;
  // Advances fRandom and returns the high 32 bits of its product with the multiplier.
  return static_cast<std::uint32_t>((fRandom * 0x2545F4914F6CDD1Dull) >> 32);
}

void TMdsView::EnsureNodes(std::uint32_t slot) {
  // Growth is at least slot+1 and the table's slot count, and at least 1.5 times the current size.
  // For example, 100 nodes, slot 100 and 101 table slots gives 150.
  if (slot >= fNodes.size()) {
    std::size_t want = std::max<std::size_t>(fTable ? fTable->fBySlot.size() : 0, slot + 1);
    fNodes.resize(std::max(want, fNodes.size() * 3 / 2));
  }
}

void TMdsView::Rebuild() {
  fNodes.clear();
  fRoot = kNil;
  if (!fOpen || !fTable) return;
  // Every table slot gets a node. Slots outside the view keep size 0, which Contains reads as
  // absent.
  fNodes.resize(fTable->fBySlot.size());
  std::vector<std::uint32_t> slots;
  slots.reserve(fTable->fRecords.size());
  for (TMdsRecord* r : fTable->fRecords)
    if (Passes(r)) slots.push_back(r->fPlace.at.slot);
  // The fast path returns false for multi-column orders and unsupported types; those use
  // CompareRecords per comparison.
  if (!SortByOneKey(slots))
    std::sort(slots.begin(), slots.end(), [this](std::uint32_t a, std::uint32_t b) {
      return CompareRecords(RecordAt(a), RecordAt(b)) < 0;
    });
  BuildFrom(slots);
}

namespace {

// Keys of a one-column order. Numbers, dates and times become unsigned
// 64-bit keys whose order is CompareData's; texts keep their first eight
// bytes as a big-endian number, so that most comparisons never read the
// record. Ties go by insertion sequence, which is unique.
struct TNumKey {
  // Already complemented for a descending order, so one ascending sort serves both directions.
  std::uint64_t key;
  std::uint32_t seq;
  std::uint32_t slot;
};
struct TTextKey {
  std::uint64_t prefix;
  std::uint32_t seq;
  std::uint32_t slot;
  // Points into the record's stored bytes; the full comparison reads it only when prefixes tie.
  std::string_view text;
};
struct TNullKey {
  std::uint32_t seq;
  std::uint32_t slot;
};

inline std::uint64_t SignedKey(std::int64_t v) noexcept {
  // Flipping the sign bit makes unsigned order match signed order: INT64_MIN maps to 0, -1 to
  // 0x7FFF…FF, 0 to 0x8000…00.
  return static_cast<std::uint64_t>(v) ^ (std::uint64_t{1} << 63);
}

// NaN first (equal to NaN), then the numbers in order; -0 equals 0.
inline std::uint64_t DoubleKey(double v) noexcept {
  // Only NaN fails v == v; key 0 is below every number's key, since any number's key is positive.
  if (v != v) return 0;
  // Turns -0 into +0, so both give the same bits.
  if (v == 0) v = 0;
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  // Positives get the top bit set and sort above all negatives. Negatives have all bits inverted,
  // so a larger magnitude sorts lower: 1.0 gives 0xBFF0…0, -1.0 gives 0x400F…F.
  return (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
}

inline std::uint64_t TextPrefix(std::string_view t) noexcept {
  std::uint64_t p = 0;
  // Bytes past the text's end are zero, so "ab" gives 0x6162000000000000. Texts whose prefixes tie
  // are compared in full.
  const std::size_t n = std::min<std::size_t>(t.size(), 8);
  for (std::size_t i = 0; i < 8; ++i)
    p = (p << 8) | (i < n ? static_cast<unsigned char>(t[i]) : 0u);
  return p;
}

// Sorts by (key, seq): least significant digit first, eleven bits a pass,
// seq's passes before key's so that equal keys keep seq order. The counts of
// every pass come from one read (a permutation does not change them); a
// pass whose digit is the same everywhere is skipped, and so are seq's when
// the keys already come in seq order. Linear, where comparison sorting a
// million keys costs twenty passes' worth of branches.
void RadixSort(std::vector<TNumKey>& keys) {
  constexpr unsigned kBits = 11;
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  // Three 11-bit passes cover the 32-bit seq and six cover the 64-bit key, with 2048 buckets per
  // pass.
  constexpr unsigned kSeqPasses = 3, kKeyPasses = 6;
  auto digit = [](const TNumKey& k, unsigned pass) -> std::size_t {
    return pass < kSeqPasses
               ? (k.seq >> (pass * kBits)) & (kBuckets - 1)
               : static_cast<std::size_t>(k.key >> ((pass - kSeqPasses) * kBits)) & (kBuckets - 1);
  };
  bool inSeqOrder = true;
  // One count table per pass, filled in the single read below.
  std::vector<std::size_t> count((kSeqPasses + kKeyPasses) * kBuckets);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const TNumKey& k = keys[i];
    if (i && keys[i - 1].seq > k.seq) inSeqOrder = false;
    for (unsigned pass = 0; pass < kSeqPasses + kKeyPasses; ++pass)
      ++count[pass * kBuckets + digit(k, pass)];
  }
  std::vector<TNumKey> other(keys.size());
  // When input is already in seq order, stable key passes alone keep seq order among equal keys.
  for (unsigned pass = inSeqOrder ? kSeqPasses : 0; pass < kSeqPasses + kKeyPasses; ++pass) {
    std::size_t* c = count.data() + pass * kBuckets;
    // Needs keys non-empty; callers pass at least 4096. If the first key's bucket holds every key,
    // this digit is the same everywhere.
    if (c[digit(keys.front(), pass)] == keys.size()) continue;
    std::size_t sum = 0;
    // An exclusive prefix sum turns counts into start offsets: counts 3,0,2 become 0,3,3.
    for (std::size_t d = 0; d < kBuckets; ++d) sum += std::exchange(c[d], sum);
    // The scatter is stable, so earlier passes' order survives within each bucket.
    for (const TNumKey& k : keys) other[c[digit(k, pass)]++] = k;
    // After each swap, keys holds the latest pass's result.
    keys.swap(other);
  }
}

template <class T>
inline T LoadRaw(const void* p) noexcept {
  // memcpy reads the value without needing p to be aligned for T.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

bool TMdsView::SortByOneKey(std::vector<std::uint32_t>& slots) const {
  // One column in the order: extract each record's key once and sort the
  // keys, instead of reading two records per comparison.
  if (fOrder.empty()) {
    // Insertion order: the sequence numbers are the keys.
    std::vector<TNumKey> keys;
    keys.reserve(slots.size());
    // Every key is 0, so RadixSort skips all key passes by the same-digit check.
    for (std::uint32_t s : slots) keys.push_back({0, fTable->fBySlot[s]->fSeq, s});
    if (keys.size() >= 4096)
      RadixSort(keys);
    else
      std::sort(keys.begin(), keys.end(),
                [](const TNumKey& a, const TNumKey& b) { return a.seq < b.seq; });
    for (std::size_t i = 0; i < keys.size(); ++i) slots[i] = keys[i].slot;
    return true;
  }
  // With no order, the insertion-order branch above has already returned; here only a
  // single-column order continues.
  if (fOrder.size() != 1) return false;
  const TMdsColumn* column = fOrder[0].column;
  const bool desc = fOrder[0].descending;
  const int type = column->GetTypeCode();
  const bool text = IsTextType(type);
  const std::size_t need = FixedCellSize(type);
  switch (type) {
    case mtcInt8:
    case mtcInt16:
    case mtcInt32:
    case mtcInt64:
    case mtcUInt8:
    case mtcUInt16:
    case mtcUInt32:
    case mtcUInt64:
    case mtcCurrency:
    case mtcDate:
    case mtcTime:
    case mtcDouble:
    case mtcDateTime:
      break;
    default:
      // Texts go on; every other type leaves slots untouched for the comparison sort.
      if (!text) return false;
  }
  const auto& bySlot = fTable->fBySlot;
  std::vector<TNullKey> nulls;
  std::vector<TNumKey> numbers;
  std::vector<TTextKey> texts;
  if (text)
    texts.reserve(slots.size());
  else
    numbers.reserve(slots.size());
  for (std::uint32_t s : slots) {
    const TMdsRecord* r = bySlot[s];
    const void* p = nullptr;
    std::size_t len = 0;
    if (!r->PostedRaw(column, p, len)) {
      nulls.push_back({r->fSeq, s});
      continue;
    }
    if (text) {
      const std::string_view t(static_cast<const char*>(p), len);
      texts.push_back({TextPrefix(t), r->fSeq, s, t});
      continue;
    }
    // slots is written only after every record's key is read, so returning false here still leaves
    // it untouched.
    if (len < need) return false;  // a cell the fast path cannot read
    std::uint64_t k = 0;
    switch (type) {
      case mtcInt8:
        k = SignedKey(LoadRaw<std::int8_t>(p));
        break;
      case mtcInt16:
        k = SignedKey(LoadRaw<std::int16_t>(p));
        break;
      case mtcInt32:
      // Dates and times are read as 32-bit signed values, currency as 64-bit signed.
      case mtcDate:
      case mtcTime:
        k = SignedKey(LoadRaw<std::int32_t>(p));
        break;
      case mtcInt64:
      case mtcCurrency:
        k = SignedKey(LoadRaw<std::int64_t>(p));
        break;
      case mtcUInt8:
        k = LoadRaw<std::uint8_t>(p);
        break;
      case mtcUInt16:
        k = LoadRaw<std::uint16_t>(p);
        break;
      case mtcUInt32:
        k = LoadRaw<std::uint32_t>(p);
        break;
      case mtcUInt64:
        k = LoadRaw<std::uint64_t>(p);
        break;
      default:  // double, date-time
        k = DoubleKey(LoadRaw<double>(p));
    }
    // Complementing the key reverses its unsigned order, while seq stays ascending for ties.
    numbers.push_back({desc ? ~k : k, r->fSeq, s});
  }
  std::sort(nulls.begin(), nulls.end(),
            [](const TNullKey& a, const TNullKey& b) { return a.seq < b.seq; });
  std::size_t at = 0;
  auto putNulls = [&] {
    for (const TNullKey& n : nulls) slots[at++] = n.slot;
  };
  // Nulls come first ascending and last descending; ties keep insertion
  // order either way.
  if (!desc) putNulls();
  if (text) {
    // Text keys are not complemented, so the comparator applies the direction itself, prefix
    // first, then full text, then ascending seq.
    std::sort(texts.begin(), texts.end(), [desc](const TTextKey& a, const TTextKey& b) {
      if (a.prefix != b.prefix) return desc ? a.prefix > b.prefix : a.prefix < b.prefix;
      // Texts compare byte by byte, a shorter prefix first: string_view's
      // order (char_traits<char> compares as unsigned char).
      if (const int c = a.text.compare(b.text); c != 0) return desc ? c > 0 : c < 0;
      return a.seq < b.seq;
    });
    for (const TTextKey& k : texts) slots[at++] = k.slot;
  } else {
    // Below 4096 keys the comparison sort is used; RadixSort's nine passes of 2048 buckets do not
    // pay off there.
    if (numbers.size() >= 4096)
      RadixSort(numbers);
    else
      std::sort(numbers.begin(), numbers.end(), [](const TNumKey& a, const TNumKey& b) {
        return a.key != b.key ? a.key < b.key : a.seq < b.seq;
      });
    for (const TNumKey& k : numbers) slots[at++] = k.slot;
  }
  if (desc) putNulls();
  return true;
}

void TMdsView::BuildFrom(std::vector<std::uint32_t>& slots) {
  // A balanced tree over the sorted slots, each node written once. The
  // priorities keep the heap order of a treap: a band by depth (the root's
  // highest) above random low bits, so that later inserts and removals
  // rotate as usual.
  fRoot = kNil;
  if (slots.empty()) return;
  struct Span {
    std::uint32_t lo, hi, parent;
    std::uint32_t depth;
    bool left;
  };
  // The spans are handled with an explicit stack instead of recursion.
  std::vector<Span> stack;
  stack.reserve(64);
  stack.push_back({0, static_cast<std::uint32_t>(slots.size()), kNil, 0, false});
  while (!stack.empty()) {
    const Span sp = stack.back();
    stack.pop_back();
    // The middle slot of each span becomes the subtree root. Five slots give root index 2 of size
    // 5, with children at indices 1 and 4, each of size 2.
    const std::uint32_t mid = sp.lo + (sp.hi - sp.lo) / 2;
    const std::uint32_t s = slots[mid];
    Node& x = fNodes[s];
    x = Node{};
    x.size = sp.hi - sp.lo;
    x.parent = sp.parent;
    // Depth d gets band 31-d, floored at 0, in the top five bits, so a parent's priority is above
    // its children's.
    const std::uint32_t band = sp.depth < 31 ? 31 - sp.depth : 0;
    x.prio = (band << 27) | (NextPrio() >> 5);
    // A span's parent node has always been written before the span is popped, so the link is set
    // on an already reset node.
    if (sp.parent == kNil)
      fRoot = s;
    else if (sp.left)
      fNodes[sp.parent].left = s;
    else
      fNodes[sp.parent].right = s;
    if (mid + 1 < sp.hi) stack.push_back({mid + 1, sp.hi, s, sp.depth + 1, false});
    if (sp.lo < mid) stack.push_back({sp.lo, mid, s, sp.depth + 1, true});
  }
}

// Needs xi to have a parent. p's size is recomputed before x's, because p is now x's child.
void TMdsView::RotateUp(std::uint32_t xi) {
  Node& x = fNodes[xi];
  const std::uint32_t pi = x.parent;
  Node& p = fNodes[pi];
  const std::uint32_t gi = p.parent;
  if (p.left == xi) {
    p.left = x.right;
    if (x.right != kNil) fNodes[x.right].parent = pi;
    x.right = pi;
  } else {
    p.right = x.left;
    if (x.left != kNil) fNodes[x.left].parent = pi;
    x.left = pi;
  }
  p.parent = xi;
  x.parent = gi;
  if (gi == kNil) {
    fRoot = xi;
  } else if (fNodes[gi].left == pi) {
    fNodes[gi].left = xi;
  } else {
    fNodes[gi].right = xi;
  }
  p.size = 1 + SizeOf(p.left) + SizeOf(p.right);
  x.size = 1 + SizeOf(x.left) + SizeOf(x.right);
}

void TMdsView::TreeInsert(std::uint32_t slot) {
  EnsureNodes(slot);
  Node& x = fNodes[slot];
  x = Node{};
  x.size = 1;
  x.prio = NextPrio();
  if (fRoot == kNil) {
    fRoot = slot;
    return;
  }
  const TMdsRecord* rec = RecordAt(slot);
  std::uint32_t cur = fRoot;
  for (;;) {
    Node& c = fNodes[cur];
    // Every node on the descent gains one descendant, so sizes are raised on the way down.
    ++c.size;
    // Ties cannot occur, because CompareRecords ends on the unique seq.
    if (CompareRecords(rec, RecordAt(cur)) < 0) {
      if (c.left == kNil) {
        c.left = slot;
        break;
      }
      cur = c.left;
    } else {
      if (c.right == kNil) {
        c.right = slot;
        break;
      }
      cur = c.right;
    }
  }
  fNodes[slot].parent = cur;
  // Rotates up while the parent's priority is lower, restoring the max-heap order on prio.
  while (fNodes[slot].parent != kNil && fNodes[fNodes[slot].parent].prio < fNodes[slot].prio)
    RotateUp(slot);
}

// Needs slot to be in the tree.
void TMdsView::TreeRemove(std::uint32_t slot) {
  // Rotate the node down to a leaf, then cut it off.
  for (;;) {
    const Node& x = fNodes[slot];
    if (x.left == kNil && x.right == kNil) break;
    std::uint32_t child;
    if (x.left == kNil) {
      child = x.right;
    } else if (x.right == kNil) {
      child = x.left;
    } else {
      // The child with the higher priority comes up, which keeps heap order while the node sinks.
      child = fNodes[x.left].prio > fNodes[x.right].prio ? x.left : x.right;
    }
    RotateUp(child);
  }
  const std::uint32_t p = fNodes[slot].parent;
  if (p == kNil) {
    fRoot = kNil;
  } else {
    if (fNodes[p].left == slot) {
      fNodes[p].left = kNil;
    } else {
      fNodes[p].right = kNil;
    }
    // Each ancestor loses one descendant. RotateUp already fixed the sizes of nodes passed on the
    // way down.
    for (std::uint32_t a = p; a != kNil; a = fNodes[a].parent) --fNodes[a].size;
  }
  // Resetting to Node{} sets size 0, which Contains reads as absent.
  fNodes[slot] = Node{};
}

std::uint32_t TMdsView::Rank(std::uint32_t slot) const {
  // The rank is the left subtree plus, for each ancestor reached from its right, that ancestor's
  // left subtree and itself. With a root whose left subtree has 3 nodes, its right child's
  // leftmost leaf has rank 4.
  std::uint32_t r = SizeOf(fNodes[slot].left);
  for (std::uint32_t x = slot; fNodes[x].parent != kNil; x = fNodes[x].parent) {
    const Node& p = fNodes[fNodes[x].parent];
    if (p.right == x) r += SizeOf(p.left) + 1;
  }
  return r;
}

// Returns kNil when index is not below the tree's size.
std::uint32_t TMdsView::Select(std::uint32_t index) const {
  std::uint32_t x = fRoot;
  while (x != kNil) {
    const std::uint32_t l = SizeOf(fNodes[x].left);
    if (index < l) {
      x = fNodes[x].left;
    } else if (index == l) {
      return x;
    } else {
      index -= l + 1;
      x = fNodes[x].right;
    }
  }
  return kNil;
}

std::uint32_t TMdsView::First() const {
  std::uint32_t x = fRoot;
  if (x == kNil) return kNil;
  while (fNodes[x].left != kNil) x = fNodes[x].left;
  return x;
}

// The in-order successor is the leftmost node of the right subtree, or else the first ancestor
// reached from its left. After the last node it returns kNil.
std::uint32_t TMdsView::Next(std::uint32_t n) const {
  if (fNodes[n].right != kNil) {
    n = fNodes[n].right;
    while (fNodes[n].left != kNil) n = fNodes[n].left;
    return n;
  }
  std::uint32_t p = fNodes[n].parent;
  while (p != kNil && fNodes[p].right == n) {
    n = p;
    p = fNodes[p].parent;
  }
  return p;
}

bool TMdsView::Contains(const TMdsRecord* record) const {
  // The record's slot is used only if the record belongs to this view's table and is still in it.
  if (!record || !fTable || record->fTable != fTable || !record->IsInTable()) return false;
  const std::uint32_t s = record->fPlace.at.slot;
  return s < fNodes.size() && fNodes[s].size > 0;
}

// --- records ---------------------------------------------------------------------------------

int TMdsView::GetRecordCount() const noexcept {
  // The root's subtree size is the visible count; a closed view reports 0.
  return fOpen ? static_cast<int>(SizeOf(fRoot)) : 0;
}

int TMdsView::TRecords::Count() const noexcept {
  return fView->GetRecordCount();
}

TMdsRecord* TMdsView::TRecords::Item(int index) const {
  const int count = Count();
  // Indices outside 0..count-1 are reported through MdsError with the highest valid index.
  if (index < 0 || index >= count) MdsError("IndexOutOfRange", {index, count - 1});
  return fView->RecordAt(fView->Select(static_cast<std::uint32_t>(index)));
}

TMdsView::TRecords::iterator TMdsView::TRecords::begin() const {
  // A closed view iterates as empty.
  return iterator(fView, fView->fOpen ? fView->First() : kNil);
}

TMdsView::TRecords::iterator TMdsView::TRecords::end() const {
  return iterator(fView, kNil);
}

TMdsRecord* TMdsView::TRecords::iterator::operator*() const {
  return fView->RecordAt(fNode);
}

TMdsView::TRecords::iterator& TMdsView::TRecords::iterator::operator++() {
  fNode = fView->Next(fNode);
  return *this;
}

int TMdsView::IndexOf(const TMdsRecord* record) const {
  if (!fOpen || !Contains(record)) return -1;
  return static_cast<int>(Rank(record->fPlace.at.slot));
}

// Returns the view index of the first record matching every named field, or -1.
int TMdsView::Find(std::span<const Variant> values, std::string_view fields,
                   TMdsLocateOptions options) const {
  if (!fOpen || !fTable) return -1;
  std::vector<const TMdsColumn*> cols;
  for (const std::string& name : Split(fields, ','))
    cols.push_back(fTable->GetColumns().GetName(name));
  // Field and value counts must agree, and at least one field is needed.
  if (cols.empty() || cols.size() != values.size()) return -1;
  const bool ci = options.Contains(TMdsLocateOption::CaseInsensitive);
  const bool partial = options.Contains(TMdsLocateOption::PartialKey);
  const bool display = options.Contains(TMdsLocateOption::DisplayText);

  // Display texts follow no stored order, so every record is formatted and checked in view order.
  if (display) {
    // Compare the display texts: walk the view.
    std::vector<std::string> texts;
    for (const Variant& v : values) texts.push_back(VarToStr(v));
    int index = 0;
    for (TMdsRecord* r : GetRecords()) {
      bool ok = true;
      for (std::size_t i = 0; ok && i < cols.size(); ++i) {
        std::string shown = r->Format(cols[i]);
        if (partial) {
          ok = ci ? platform::StartsText(shown, texts[i]) : shown.starts_with(texts[i]);
        } else {
          ok = ci ? platform::SameText(shown, texts[i]) : shown == texts[i];
        }
      }
      if (ok) return index;
      ++index;
    }
    return -1;
  }

  std::vector<detail::TRawCell> cells(values.size());
  try {
    for (std::size_t i = 0; i < values.size(); ++i)
      detail::ConvertToRaw(*cols[i], values[i], cells[i]);
  } catch (const EMdsError&) {
    return -1;  // a value the column cannot hold matches no record
  }
  // Compares one record field with the converted search value. A partial text search uses
  // CompareData's Partial option; otherwise nulls and types go through CompareCells.
  auto fieldCmp = [&](const TMdsRecord* r, std::size_t i) {
    const void* p = nullptr;
    std::size_t len = 0;
    const bool has = r->PostedRaw(cols[i], p, len);
    const int type = cols[i]->GetTypeCode();
    if (has && !cells[i].isNull && IsTextType(type) && partial) {
      return CompareData(type, p, cells[i].text.data(), len, cells[i].text.size(),
                         {TMdsCompareOption::Partial});
    }
    return detail::CompareCells(type, has, p, len, !cells[i].isNull, cells[i].Ptr(),
                                cells[i].Len());
  };

  // Indexed search: the fields lead the order, case matters, and a prefix
  // match (which keeps the order monotonic only in the last field) applies
  // to no text field but the last.
  bool indexed = !ci && cols.size() <= fOrder.size();
  for (std::size_t i = 0; indexed && i < cols.size(); ++i) {
    indexed = fOrder[i].column == cols[i];
    if (partial && i + 1 < cols.size() && IsTextType(cols[i]->GetTypeCode())) indexed = false;
  }
  if (indexed) {
    auto cmp = [&](const TMdsRecord* r) {
      for (std::size_t i = 0; i < cols.size(); ++i) {
        int c = fieldCmp(r, i);
        // Descending fields are negated so cmp follows the view's order.
        if (c != 0) return fOrder[i].descending ? -c : c;
      }
      return 0;
    };
    const std::uint32_t idx = LowerBound(cmp);
    // The position from LowerBound counts only if it is in range and its record compares equal to
    // the values.
    if (idx < SizeOf(fRoot) && cmp(RecordAt(Select(idx))) == 0) return static_cast<int>(idx);
    return -1;
  }

  // Scans in view order, so the lowest matching index is returned.
  int index = 0;
  for (TMdsRecord* r : GetRecords()) {
    bool ok = true;
    for (std::size_t i = 0; ok && i < cols.size(); ++i) {
      const int type = cols[i]->GetTypeCode();
      // Case-insensitive text matches bypass CompareCells; a null cell in the record fails the
      // match.
      if (ci && IsTextType(type) && !cells[i].isNull) {
        const void* p = nullptr;
        std::size_t len = 0;
        if (!r->PostedRaw(cols[i], p, len)) {
          ok = false;
          break;
        }
        std::string_view text(static_cast<const char*>(p), len);
        ok = partial ? platform::StartsText(text, cells[i].text)
                     : platform::SameText(text, cells[i].text);
      } else {
        ok = fieldCmp(r, i) == 0;
      }
    }
    if (ok) return index;
    ++index;
  }
  return -1;
}

// --- changes of the table -------------------------------------------------------------------

void TMdsView::MarkChanged(int state) {
  // The state only rises. Deletes and reloads set 2, inserts and changes set 1; it is reset after
  // a reload outside a batch or at BatchEnded.
  if (state > fChangeState) fChangeState = state;
}

void TMdsView::Emit(TMdsViewEventKind kind, int oldIndex, int newIndex, TMdsRecord* record) {
  TMdsViewEvent e;
  e.Kind = kind;
  e.OldIndex = oldIndex;
  e.NewIndex = newIndex;
  e.Record = record;
  e.NotForDisplay = fTable && fTable->IsFrozen();
  // This is set even for internal views, though they notify no links.
  if (e.NotForDisplay) fBatchChanged = true;
  if (fInternal) return;
  fEarlyLinks.ForEach([&](TMdsViewLink* l) { l->ViewEvent(e); });
  fLinks.ForEach([&](TMdsViewLink* l) { l->ViewEvent(e); });
}

void TMdsView::Reloaded() {
  MarkChanged(2);
  Emit(mveReloaded, -1, -1, nullptr);
  if (!fTable || !fTable->IsFrozen()) fChangeState = 0;
}

void TMdsView::RecordInserted(TMdsRecord* record) {
  if (!fOpen || !Passes(record)) return;
  TreeInsert(record->fPlace.at.slot);
  MarkChanged(1);
  // The rank is read after insertion, giving the new index.
  Emit(mveInserted, -1, static_cast<int>(Rank(record->fPlace.at.slot)), record);
}

void TMdsView::RecordDeleting(TMdsRecord* record) {
  if (!fOpen || !Contains(record)) return;
  // The rank must be taken before removal, while the node is still in the tree.
  const int old = static_cast<int>(Rank(record->fPlace.at.slot));
  TreeRemove(record->fPlace.at.slot);
  MarkChanged(2);
  Emit(mveDeleted, old, -1, record);
}

// The record is removed and reinserted by its new values. Not shown before gives Inserted; same
// index gives Changed; another index gives Moved, say 3 to 5; now filtered out gives Deleted.
void TMdsView::RecordChanged(TMdsRecord* record) {
  if (!fOpen) return;
  const bool was = Contains(record);
  const int old = was ? static_cast<int>(Rank(record->fPlace.at.slot)) : -1;
  if (was) TreeRemove(record->fPlace.at.slot);
  if (Passes(record)) {
    TreeInsert(record->fPlace.at.slot);
    const int now = static_cast<int>(Rank(record->fPlace.at.slot));
    MarkChanged(1);
    if (!was) {
      Emit(mveInserted, -1, now, record);
    } else {
      Emit(now == old ? mveChanged : mveMoved, old, now, record);
    }
  } else if (was) {
    MarkChanged(2);
    Emit(mveDeleted, old, -1, record);
  }
}

void TMdsView::TableCleared() {
  if (!fOpen) return;
  fNodes.clear();
  fRoot = kNil;
  Reloaded();
}

void TMdsView::TableColumnsChanged() {
  Emit(mveColumnsChanged, -1, -1, nullptr);
}

void TMdsView::TableKeyChanged() {
  // An explicit ORDER BY does not depend on the key, so nothing changes.
  if (!fOrderBy.empty()) return;
  fOrder = EffectiveOrder();
  if (fOpen) {
    Rebuild();
    Reloaded();
  }
}

void TMdsView::BatchEnded() {
  // One reload replaces the events sent as NotForDisplay during the batch.
  if (!fBatchChanged) return;
  fBatchChanged = false;
  Emit(mveReloaded, -1, -1, nullptr);
  fChangeState = 0;
}

void TMdsView::TableDying() {
  // Without a table, a later Open reports ViewNoTable; links hear a reload only if the view was
  // open.
  fTable = nullptr;
  const bool wasOpen = fOpen;
  fOpen = false;
  fNodes.clear();
  fRoot = kNil;
  fOrder.clear();
  fOrderBy.clear();
  if (wasOpen) {
    MarkChanged(2);
    Emit(mveReloaded, -1, -1, nullptr);
    fChangeState = 0;
  }
}

}  // namespace tarvo
