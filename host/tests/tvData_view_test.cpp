// Views: ordering, Find, links and incremental maintenance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/tvData.h"

namespace tarvo {
namespace {

// Copies the view's current record order into a vector so that whole views can be compared with
// EXPECT_EQ or ASSERT_EQ; records are compared by pointer, so two views match only when they hold
// the same record objects in the same order.
std::vector<TMdsRecord*> Rows(const TMdsView& v) {
  std::vector<TMdsRecord*> rows;
  for (TMdsRecord* r : v.GetRecords()) rows.push_back(r);
  return rows;
}

// Lists column c's formatted value for each record in view order, with "<null>" for null cells, so
// that a null and an empty text stay distinct in the expectations.
std::vector<std::string> Texts(const TMdsView& v, const TMdsColumn* c) {
  std::vector<std::string> out;
  for (TMdsRecord* r : v.GetRecords()) out.push_back(r->GetIsNullC(c) ? "<null>" : r->Format(c));
  return out;
}

// Four columns and six records. SBER and SBERP tie on both LOT and PRICE, one record has a null
// PRICE and another a null LOT; the ordering and Find tests depend on these ties and nulls.
class MdsViewOf : public ::testing::Test {
 protected:
  void SetUp() override {
    code = t.GetColumns().Add("CODE", mtcString);
    name = t.GetColumns().Add("NAME", mtcString);
    lot = t.GetColumns().Add("LOT", mtcInt32);
    price = t.GetColumns().Add("PRICE", mtcDouble);
    Add("SBER", "Sberbank", 10, 250.5);
    Add("GAZP", "Gazprom", 10, 160.25);
    Add("sber", "Sber small", 1, Variant::Null());
    Add("LKOH", "Lukoil", 1, 6500);
    Add("SBERP", "Sberbank pref", 10, 250.5);
    Add("\xD0\xA1\xD0\x91\xD0\x95\xD0\xA0", "Cyrillic", Variant::Null(), 1);  // "СБЕР"
  }
  // Sets all four cells from Variants, so Variant::Null() leaves a null cell, then appends the row
  // and returns the table's record; insertion order is the order of the calls.
  TMdsRecord* Add(const char* c, const char* n, Variant l, Variant p) {
    auto r = t.NewRow();
    r->SetDataC(code, c);
    r->SetDataC(name, n);
    r->SetDataC(lot, l);
    r->SetDataC(price, p);
    return t.Append(std::move(r));
  }
  TMdsTable t{"SECURITIES"};
  TMdsColumn *code, *name, *lot, *price;
};

TEST_F(MdsViewOf, OrdersByColumnsWithNullsFirstAndInsertionForTies) {
  TMdsView v(&t);
  v.SetOrderBy("LOT DESC, PRICE");
  v.Open();
  // Traced: LOT DESC puts the 10s (SBER, GAZP, SBERP) first, then the 1s (sber, LKOH), and the
  // null LOT last. PRICE then orders each group: GAZP 160.25 comes before the tie SBER/SBERP at
  // 250.5, which keeps insertion order. Among the 1s, sber's null price sorts before 6500, so
  // nulls come first in ascending order and last in descending order.
  EXPECT_EQ(Texts(v, code), (std::vector<std::string>{"GAZP", "SBER", "SBERP", "sber", "LKOH",
                                                      "\xD0\xA1\xD0\x91\xD0\x95\xD0\xA0"}));
  // The three results fit a reading where the sign is the direction and the size is the column's
  // place in the order: LOT is first and descending, PRICE is second and ascending, and CODE is
  // not sorted.
  EXPECT_EQ(v.GetSortMode(lot), -1);
  EXPECT_EQ(v.GetSortMode(price), 2);
  EXPECT_EQ(v.GetSortMode(code), 0);

  // The lower-case name is accepted. The expected order puts upper case before lower case and the
  // multi-byte text last, which fits a byte-wise comparison.
  v.SetOrderBy("code");
  EXPECT_EQ(Texts(v, code), (std::vector<std::string>{"GAZP", "LKOH", "SBER", "SBERP", "sber",
                                                      "\xD0\xA1\xD0\x91\xD0\x95\xD0\xA0"}));
  // An unknown column is rejected with the error id "BadOrderBy", and an unknown direction word is
  // rejected as well.
  try {
    v.SetOrderBy("CODE, NOPE");
    ADD_FAILURE() << "unknown column accepted";
  } catch (const EMdsError& e) {
    EXPECT_EQ(e.Id(), "BadOrderBy");
  }
  EXPECT_THROW(v.SetOrderBy("CODE UP"), EMdsError);
  EXPECT_EQ(v.GetSortMode(code), 1);  // the old order stays

  // Without an order or key: insertion order.
  TMdsView plain(&t);
  // With no order the view keeps insertion order, and IndexOf is the inverse of Item for every
  // position.
  plain.Open();
  EXPECT_EQ(Texts(plain, code)[0], "SBER");
  EXPECT_EQ(Texts(plain, code)[5], "\xD0\xA1\xD0\x91\xD0\x95\xD0\xA0");
  for (int i = 0; i < plain.GetRecordCount(); ++i)
    EXPECT_EQ(plain.IndexOf(plain.GetRecords().Item(i)), i);
  // Item one past the end throws instead of reading outside the records.
  EXPECT_THROW(plain.GetRecords().Item(6), EMdsError);
}

// One row of the Find table. The values pair, in order, with the comma-separated names in fields.
struct FindCase {
  const char* what;
  const char* order;  // the view's order
  std::vector<Variant> values;
  const char* fields;
  TMdsLocateOptions options;
  const char* expected;  // CODE of the record found, nullptr for none
};

TEST_F(MdsViewOf, FindHonoursItsOptionsOnIndexedAndUnindexedFields) {
  using O = TMdsLocateOption;
  // Each behaviour is tried with the view ordered by the searched fields and by other fields. With
  // ties, the expected record is the first match in that order: for example, "SB" as a prefix
  // under CODE DESC reaches SBERP before SBER, and under CODE it reaches SBER first.
  const FindCase cases[] = {
      {"exact, indexed", "CODE", {"SBER"}, "CODE", {}, "SBER"},
      {"exact, scan", "LOT", {"SBER"}, "CODE", {}, "SBER"},
      {"case matters", "CODE", {"Sber"}, "CODE", {}, nullptr},
      {"ignore case, first in view order", "CODE", {"Sber"}, "CODE", {O::CaseInsensitive}, "SBER"},
      {"ignore case, Cyrillic",
       "CODE",
       {"\xD1\x81\xD0\xB1\xD0\xB5\xD1\x80"},
       "CODE",
       {O::CaseInsensitive},
       "\xD0\xA1\xD0\x91\xD0\x95\xD0\xA0"},
      {"prefix, indexed", "CODE", {"SBERP"}, "CODE", {O::PartialKey}, "SBERP"},
      {"prefix, first match", "CODE", {"SB"}, "CODE", {O::PartialKey}, "SBER"},
      {"prefix, descending", "CODE DESC", {"SB"}, "CODE", {O::PartialKey}, "SBERP"},
      {"prefix, ignore case",
       "PRICE",
       {"gaz"},
       "CODE",
       {O::PartialKey, O::CaseInsensitive},
       "GAZP"},
      {"two fields, indexed", "LOT, PRICE", {1, 6500}, "LOT,PRICE", {}, "LKOH"},
      {"two fields, scan", "CODE", {10, 250.5}, "LOT,PRICE", {}, "SBER"},
      {"null matches null", "PRICE", {Variant::Null()}, "PRICE", {}, "sber"},
      {"null, scan", "CODE", {Variant::Null()}, "LOT", {}, "\xD0\xA1\xD0\x91\xD0\x95\xD0\xA0"},
      {"number given as text", "LOT", {"10"}, "LOT", {}, "SBER"},
      {"value the column cannot hold", "LOT", {"ten"}, "LOT", {}, nullptr},
      {"display text", "CODE", {"250.5"}, "PRICE", {O::DisplayText}, "SBER"},
      {"display text, prefix", "CODE", {"650"}, "PRICE", {O::DisplayText, O::PartialKey}, "LKOH"},
      {"display text, ignore case",
       "CODE",
       {"LUKOIL"},
       "NAME",
       {O::DisplayText, O::CaseInsensitive},
       "LKOH"},
      {"not found", "CODE", {"AFLT"}, "CODE", {}, nullptr},
  };
  // Each case builds its own view because the order differs from case to case.
  for (const auto& c : cases) {
    TMdsView v(&t);
    v.SetOrderBy(c.order);
    v.Open();
    int index = v.Find(c.values, c.fields, c.options);
    if (!c.expected) {
      EXPECT_EQ(index, -1) << c.what;
      continue;
    }
    ASSERT_GE(index, 0) << c.what;
    EXPECT_EQ(v.GetRecords().Item(index)->Format(code), c.expected) << c.what;
    // The result is the first match in view order: a scan agrees.
    int scan = -1;
    for (int i = 0; i < v.GetRecordCount() && scan < 0; ++i) {
      if (v.GetRecords().Item(i)->Format(code) == c.expected) scan = i;
    }
    EXPECT_EQ(index, scan) << c.what;
  }
  TMdsView closed(&t);
  // Find on a view that was never opened reports "not found" and does not throw.
  EXPECT_EQ(closed.Find(std::vector<Variant>{"SBER"}, "CODE"), -1);
}

TEST_F(MdsViewOf, LinksHearEarlyOnesFirstAndMayLeaveDuringAnEvent) {
  TMdsView v(&t);
  v.SetOrderBy("CODE");
  v.Open();
  std::vector<std::string> calls;
  // Each link records its name when notified, so the order of notification can be checked.
  TMdsFunctionLink normal([&](const TMdsViewEvent&) { calls.push_back("normal"); });
  std::unique_ptr<TMdsFunctionLink> leaving;
  leaving = std::make_unique<TMdsFunctionLink>([&](const TMdsViewEvent&) {
    calls.push_back("leaving");
    // The link detaches itself from inside its own callback, so the view has to keep notifying
    // correctly while its link list changes.
    leaving->SetView(nullptr);
  });
  TMdsFunctionLink early([&](const TMdsViewEvent&) { calls.push_back("early"); });
  normal.SetView(&v);
  leaving->SetView(&v);
  // SetCall(1) puts this link ahead of the links attached earlier with the default setting, as the
  // expected "early, normal, leaving" order shows.
  early.SetCall(1);
  early.SetView(&v);
  Add("AFLT", "Aeroflot", 10, 40);
  EXPECT_EQ(calls, (std::vector<std::string>{"early", "normal", "leaving"}));
  calls.clear();
  Add("MTSS", "MTS", 10, 300);
  // The self-detached link hears nothing more.
  EXPECT_EQ(calls, (std::vector<std::string>{"early", "normal"}));

  // A link outliving its view is simply detached.
  auto shortLived = std::make_unique<TMdsView>(&t);
  TMdsFunctionLink orphan([](const TMdsViewEvent&) {});
  orphan.SetView(shortLived.get());
  // Destroying the view clears the view pointer of every link still attached, so the link is not
  // left pointing at freed memory.
  shortLived.reset();
  EXPECT_EQ(orphan.GetView(), nullptr);
}

// --- incremental maintenance --------------------------------------------------------------

// Replays a view's events onto a plain vector.
class Mirror {
 public:
  // Attaches the link and then takes the view's current rows as the starting state. fLink is
  // declared last, so it is built after the vector its callback writes to and destroyed before it.
  explicit Mirror(TMdsView* view) : fView(view), fLink([this](const TMdsViewEvent& e) { On(e); }) {
    fLink.SetView(view);
    fRows = Rows(*view);
  }
  const std::vector<TMdsRecord*>& RowsSeen() const { return fRows; }
  int Faults() const { return fFaults; }

 private:
  // Checks each event against the copy before applying it. A bad index, or a record that is not at
  // OldIndex, adds a fault and leaves fRows unchanged. An insert may use NewIndex == size to
  // append. Moved and Changed remove the record first and then insert it, so NewIndex is a
  // position counted after the removal: moving the first of three rows to the end gives OldIndex 0
  // and NewIndex 2. Changed must keep its position.
  void On(const TMdsViewEvent& e) {
    const auto size = static_cast<int>(fRows.size());
    switch (e.Kind) {
      case mveInserted:
        if (e.NewIndex < 0 || e.NewIndex > size) {
          ++fFaults;
          return;
        }
        fRows.insert(fRows.begin() + e.NewIndex, e.Record);
        break;
      case mveDeleted:
        if (e.OldIndex < 0 || e.OldIndex >= size ||
            fRows[static_cast<std::size_t>(e.OldIndex)] != e.Record) {
          ++fFaults;
          return;
        }
        fRows.erase(fRows.begin() + e.OldIndex);
        break;
      case mveMoved:
      case mveChanged:
        if (e.OldIndex < 0 || e.OldIndex >= size ||
            fRows[static_cast<std::size_t>(e.OldIndex)] != e.Record ||
            (e.Kind == mveChanged && e.OldIndex != e.NewIndex)) {
          ++fFaults;
          return;
        }
        fRows.erase(fRows.begin() + e.OldIndex);
        fRows.insert(fRows.begin() + e.NewIndex, e.Record);
        break;
      case mveReloaded:
        // The end of a batch: every change was already replayed.
        if (fRows != Rows(*fView)) ++fFaults;
        fRows = Rows(*fView);
        break;
      default:
        break;
    }
  }
  TMdsView* fView;
  std::vector<TMdsRecord*> fRows;
  int fFaults = 0;
  TMdsFunctionLink fLink;
};

struct PositivePrice final : IMdsRecordFilter {
  explicit PositivePrice(const TMdsColumn* c) : price(c) {}
  // Null and non-positive prices fail, so zero prices and negative prices are left out of the
  // view.
  bool Match(const TMdsRecord& r) const override {
    Variant v = r.GetDataC(price);
    return !v.IsNull() && v.AsDouble() > 0;
  }
  const TMdsColumn* price;
};

struct EvenLot final : IMdsRecordFilter {
  explicit EvenLot(const TMdsColumn* c) : lot(c) {}
  // Null lots fail. Negative even lots pass, because in C++ -2 % 2 is 0.
  bool Match(const TMdsRecord& r) const override {
    Variant v = r.GetDataC(lot);
    return !v.IsNull() && v.AsInt64() % 2 == 0;
  }
  const TMdsColumn* lot;
};

class MdsViewRandom : public ::testing::TestWithParam<unsigned> {};

TEST_P(MdsViewRandom, EveryViewEqualsARebuiltOneAndItsEventsReplay) {
  // The seed comes from the parameter, so a failure can be reproduced by running its seed again.
  std::mt19937 rng(GetParam());
  TMdsTable t("T");
  TMdsColumn* id = t.GetColumns().Add("ID", mtcInt64);
  TMdsColumn* lot = t.GetColumns().Add("LOT", mtcInt16);
  TMdsColumn* code = t.GetColumns().Add("CODE", mtcString);
  TMdsColumn* price = t.GetColumns().Add("PRICE", mtcDouble);
  t.SetPrimaryKey("ID");

  struct Spec {
    const char* order;
    std::shared_ptr<const IMdsRecordFilter> filter;
  };
  // Five views, each checked separately, mixing no order, one-key and two-key orders, ascending
  // and descending, and filters. An empty order means insertion order.
  const Spec specs[] = {
      {"", nullptr},
      {"LOT DESC, CODE", std::make_shared<PositivePrice>(price)},
      {"CODE", nullptr},
      {"", std::make_shared<EvenLot>(lot)},
      {"PRICE, LOT DESC", nullptr},
  };
  std::vector<std::unique_ptr<TMdsView>> views;
  std::vector<std::unique_ptr<Mirror>> mirrors;
  for (const Spec& s : specs) {
    views.push_back(std::make_unique<TMdsView>(&t));
    views.back()->SetOrderBy(s.order);
    views.back()->SetFilter(s.filter);
    views.back()->Open();
    mirrors.push_back(std::make_unique<Mirror>(views.back().get()));
  }
  std::vector<TMdsRecord*> live;
  std::int64_t nextId = 1;
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // One value in eight is null. LOT takes values in -3..3. CODE is one of five letters plus one of
  // three digits, giving 15 texts and many ties. PRICE runs from -2.0 to 2.0 in steps of 0.5, zero
  // included.
  auto randomValue = [&](const TMdsColumn* c) -> Variant {
    if (pick(8) == 0) return Variant::Null();
    if (c == lot) return pick(7) - 3;
    if (c == code)
      return std::string(1, static_cast<char>('A' + pick(5))) + std::to_string(pick(3));
    return (pick(9) - 4) * 0.5;
  };
  const TMdsColumn* valueCols[] = {lot, code, price};
  // Builds a new view for each spec and requires the same records in the same order, and also
  // requires that IndexOf and Item agree at every position of the maintained view.
  auto checkAgainstRebuilt = [&] {
    for (std::size_t k = 0; k < views.size(); ++k) {
      TMdsView fresh(&t);
      fresh.SetOrderBy(specs[k].order);
      fresh.SetFilter(specs[k].filter);
      fresh.Open();
      ASSERT_EQ(Rows(*views[k]), Rows(fresh)) << "view " << k;
      const auto rows = Rows(*views[k]);
      for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(views[k]->IndexOf(rows[i]), static_cast<int>(i)) << "view " << k;
        ASSERT_EQ(views[k]->GetRecords().Item(static_cast<int>(i)), rows[i]) << "view " << k;
      }
    }
  };

  // op 0-3 appends, 4-5 deletes, 6-8 sets one cell and 9 edits a whole record. An append is forced
  // while fewer than five records are live, so a delete or edit never picks from an empty list.
  for (int step = 0; step < 2500; ++step) {
    const int op = pick(10);
    // One step in 25 is a batch: the same operation runs 1 to 8 times while the table is frozen,
    // and the mirror expects a Reloaded event after UnlockControls.
    const bool batch = pick(25) == 0;
    if (batch) t.FreezeControls();
    const int repeat = batch ? 1 + pick(8) : 1;
    for (int k = 0; k < repeat; ++k) {
      if (op < 4 || live.size() < 5) {
        auto r = t.NewRow();
        r->SetDataC(id, nextId++);
        for (const TMdsColumn* c : valueCols) r->SetDataC(c, randomValue(c));
        live.push_back(t.Append(std::move(r)));
      } else if (op < 6) {
        const std::size_t i = static_cast<std::size_t>(pick(static_cast<int>(live.size())));
        t.Delete(live[i]);
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
      } else if (op < 9) {
        TMdsRecord* r = live[static_cast<std::size_t>(pick(static_cast<int>(live.size())))];
        const TMdsColumn* c = valueCols[pick(3)];
        r->SetDataC(c, randomValue(c));
      } else {
        TMdsRecord* r = live[static_cast<std::size_t>(pick(static_cast<int>(live.size())))];
        r->Edit();
        for (const TMdsColumn* c : valueCols) r->SetDataC(c, randomValue(c));
        // One edit in four also changes the primary key inside the same Edit/Post.
        if (pick(4) == 0) r->SetDataC(id, nextId++);
        r->Post();
      }
    }
    if (batch) t.UnlockControls();
    for (std::size_t k = 0; k < views.size(); ++k) {
      // Checked after every step, so the first step whose events do not replay is the one
      // reported.
      ASSERT_EQ(mirrors[k]->Faults(), 0) << "view " << k << " at step " << step;
      ASSERT_EQ(mirrors[k]->RowsSeen(), Rows(*views[k])) << "view " << k;
    }
    if (step % 250 == 0) checkAgainstRebuilt();
  }
  checkAgainstRebuilt();
  // View 0 has neither an order nor a filter, so it must hold every live record.
  EXPECT_EQ(views[0]->GetRecordCount(), static_cast<int>(live.size()));
}

INSTANTIATE_TEST_SUITE_P(Seeds, MdsViewRandom, ::testing::Values(1u, 7u, 2024u));

TEST(MdsViews, ChangeStateTellsWhenMarksNeedChecking) {
  TMdsTable t("T");
  TMdsColumn* a = t.GetColumns().Add("A", mtcInt32);
  TMdsView* v = t.GetDefaultView();
  std::vector<int> states;
  TMdsFunctionLink link([&](const TMdsViewEvent& e) {
    // The state is sampled only during the Reloaded event that ends each frozen batch.
    if (e.Kind == mveReloaded) states.push_back(v->GetChangeState());
  });
  link.SetView(v);
  auto add = [&](int x) {
    auto r = t.NewRow();
    r->SetDataC(a, x);
    return t.Append(std::move(r));
  };
  TMdsRecord* first;
  {
    // The guard's scope is one batch, so each block produces one Reloaded event.
    TMdsTable::TFreezeGuard g(t);
    first = add(1);
    add(2);
  }
  {
    TMdsTable::TFreezeGuard g(t);
    t.Delete(first);
  }
  // The state is 1 for a batch that only added records and 2 for one that deleted a record, and it
  // is 0 again once the event has passed.
  EXPECT_EQ(states, (std::vector<int>{1, 2}));
  EXPECT_EQ(v->GetChangeState(), 0);
}

TEST_F(MdsViewOf, CallsFromAnotherThreadAreRefusedInCheckedBuilds) {
  if (!platform::kThreadChecks)
    GTEST_SKIP() << "thread rules are checked under the sanitizer presets only";
  TMdsView v(&t);
  std::string thrown;
  std::thread([&] {
    try {
      // Open on a thread other than the view's must throw logic_error naming the method, and the
      // view must stay closed.
      v.Open();
    } catch (const std::logic_error& e) {
      thrown = e.what();
    }
  }).join();
  EXPECT_NE(thrown.find("TMdsView::Open called on the wrong thread"), std::string::npos) << thrown;
  EXPECT_FALSE(v.GetOpen());
}

// A one-column order sorts extracted keys; adding a second column whose
// values are all equal takes the general comparison path, which orders the
// same. Nulls, NaN, negative zero, ties and long texts on every fast type.
TEST(MdsViewOneKey, OrdersAsTheGeneralComparisonOnEveryFastType) {
  struct Case {
    const char* name;
    int type;
  };
  // Every type in this list is sorted through the one-column path; each is compared with the
  // general path in both directions.
  const Case cases[] = {{"I8", mtcInt8},      {"I16", mtcInt16},   {"I32", mtcInt32},
                        {"I64", mtcInt64},    {"U8", mtcUInt8},    {"U16", mtcUInt16},
                        {"U32", mtcUInt32},   {"U64", mtcUInt64},  {"DBL", mtcDouble},
                        {"CUR", mtcCurrency}, {"DT", mtcDateTime}, {"DAY", mtcDate},
                        {"TM", mtcTime},      {"TXT", mtcString},  {"MEMO", mtcMemo}};
  TMdsTable t("KEYS");
  // SAME and SAME2 are 1 in every record, so adding them to an order never changes the result.
  TMdsColumn* same = t.GetColumns().Add("SAME", mtcInt32);
  TMdsColumn* same2 = t.GetColumns().Add("SAME2", mtcInt32);
  std::vector<TMdsColumn*> columns;
  for (const Case& c : cases) columns.push_back(t.GetColumns().Add(c.name, c.type));
  std::mt19937 rng(32);
  const double specials[] = {std::nan(""), -0.0, 0.0, -1.5, 1e300, -1e300};
  // Enough records for the radix sort of large views.
  for (int i = 0; i < 6000; ++i) {
    auto r = t.NewRow();
    r->SetDataC(same, 1);
    r->SetDataC(same2, 1);
    for (TMdsColumn* c : columns) {
      // A pick of 0 leaves the cell null, so about a tenth of all cells are null.
      const int pick = static_cast<int>(rng() % 10);
      if (pick == 0) continue;  // null
      // Unsigned types get 0..6 and signed types -3..3, so no negative value is stored in an
      // unsigned column.
      const int small =
          static_cast<int>(rng() % 7) - (IsUnsignedIntegerType(c->GetTypeCode()) ? 0 : 3);
      switch (c->GetTypeCode()) {
        case mtcDouble:
        case mtcDateTime:
          // A pick of 1 stores one of the special doubles; otherwise small * 0.5 + 2 gives values
          // from 0.5 to 5.0.
          r->SetDataC(c, pick == 1 ? specials[rng() % 6] : small * 0.5 + 2);
          break;
        case mtcString:
        case mtcMemo:
          // pick is 2..9 here, giving repeated-letter texts of that length. Picks above 6 add a
          // multi-byte suffix, so these texts pass twelve bytes and long texts that share a prefix
          // get compared.
          r->SetDataC(
              c, std::string(static_cast<std::size_t>(pick), static_cast<char>('a' + rng() % 3)) +
                     (pick > 6 ? "\xD0\xAF long text beyond twelve bytes" : ""));
          break;
        case mtcDate:
          r->SetDataC(c, 40000.0 + small);
          break;
        case mtcTime:
          r->SetDataC(c, 0.25 + small * 0.01 + 0.1);
          break;
        default:
          r->SetDataC(c, small);
      }
    }
    t.Append(std::move(r));
  }
  auto compareAll = [&](const char* when) {
    for (TMdsColumn* c : columns)
      for (const char* dir : {"", " DESC"}) {
        TMdsView fast(&t), general(&t);
        fast.SetOrderBy(c->GetName() + dir);
        general.SetOrderBy(c->GetName() + dir + ", SAME");
        fast.Open();
        general.Open();
        EXPECT_EQ(Rows(fast), Rows(general)) << c->GetName() << dir << when;
      }
  };
  compareAll(" in insertion order");
  // Deleting moves the last record into the gap: storage order is no
  // longer insertion order.
  for (int i = t.GetRecordCount() - 1; i >= 0; i -= 7) t.Delete(t.GetRecord(i / 2));
  {
    TMdsView fast(&t), general(&t);
    // The unordered view must match an order on two constant columns, where every record ties and
    // ties keep insertion order, not storage order.
    general.SetOrderBy("SAME, SAME2");
    fast.Open();
    general.Open();
    EXPECT_EQ(Rows(fast), Rows(general)) << "insertion order";
  }
  compareAll(" after deletions");
}

}  // namespace
}  // namespace tarvo
