// Tables, columns, records, keys, batching and destruction notices.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/tvData.h"

namespace tarvo {
namespace {

// Records every event of a view.
struct EventLog {
  // The lambda captures this and appends to events, which is declared before link, so the vector
  // already exists when the link is built and outlives it on destruction, because members are
  // destroyed in reverse order.
  explicit EventLog(TMdsView* view)
      : link([this](const TMdsViewEvent& e) { events.push_back(e); }) {
    // Events are recorded only from this point on, so anything the view sent before the log was
    // made is not counted.
    link.SetView(view);
  }
  // forDisplay selects on the inverted NotForDisplay flag: Count(mveInserted, true) counts inserts
  // sent for display, and Count(mveInserted, false) counts those marked not for display.
  int Count(TMdsViewEventKind kind, bool forDisplay) const {
    int n = 0;
    for (const auto& e : events) n += e.Kind == kind && e.NotForDisplay != forDisplay;
    return n;
  }
  std::vector<TMdsViewEvent> events;
  TMdsFunctionLink link;
};

// Column names are compared without regard to case. Every rejected definition leaves the
// collection with its single column.
TEST(MdsColumns, AreFoundIgnoringCaseAndRefuseBadDefinitions) {
  TMdsTable t("T");
  TMdsColumn* code = t.GetColumns().Add("Code", mtcString, 12);
  EXPECT_EQ(t.GetColumns().Find("CODE"), code);
  EXPECT_EQ(t.GetColumns().GetName("code"), code);
  EXPECT_EQ(t.GetColumns().Find("nope"), nullptr);
  EXPECT_EQ(code->GetDisplayLabel(), "Code");
  code->SetDisplayLabel("Security");
  EXPECT_EQ(code->GetDisplayLabel(), "Security");

  // Runs f and returns the Id of the EMdsError it throws, or "no error" if it returns normally, so
  // each refusal can be checked by its identifier in one line.
  auto id = [](auto&& f) {
    try {
      f();
    } catch (const EMdsError& e) {
      return e.Id();
    }
    return std::string("no error");
  };
  EXPECT_EQ(id([&] { t.GetColumns().GetName("nope"); }), "ColumnNotFound");
  EXPECT_EQ(id([&] { t.GetColumns().Add("CODE", mtcInt32); }), "ColumnExists");
  EXPECT_EQ(id([&] { t.GetColumns().Add("X", 18); }), "BadColumnType");
  EXPECT_EQ(id([&] { t.GetColumns().Add("Y", 0); }), "BadColumnType");
  EXPECT_EQ(id([&] { t.GetColumns().Add(" ", mtcInt32); }), "BadColumnName");
  // Only one column exists, so index 5 is past the end.
  EXPECT_EQ(id([&] { t.GetColumns().GetItem(5); }), "IndexOutOfRange");
  EXPECT_EQ(t.GetColumns().Count(), 1);
}

// Every type stores what it is given and hands out the documented raw form.
TEST(MdsRecords, StoreEveryTypeAndExposeRawCells) {
  TMdsTable t("T");
  auto& cols = t.GetColumns();
  // Raw bytes are little-endian as shown: 300 is 0x012C and is stored as 0x2C, 0x01. Currency
  // stores 1.5 as the integer 15000 (0x3A98), a scale of 10000.
  struct Case {
    int type;
    Variant in;
    Variant out;
    std::vector<unsigned char> raw;  // empty: not checked
  } cases[] = {
      {mtcBoolean, Variant(true), Variant(true), {1}},
      {mtcInt8, Variant(-2), Variant(-2), {0xFE}},
      {mtcInt16, Variant("300"), Variant(300), {0x2C, 0x01}},
      {mtcInt32, Variant(7.0), Variant(7), {7, 0, 0, 0}},
      {mtcInt64, Variant(INT64_MIN), Variant(INT64_MIN), {}},
      {mtcUInt8, Variant(255), Variant(255u), {0xFF}},
      {mtcUInt16, Variant(65535), Variant(65535u), {0xFF, 0xFF}},
      {mtcUInt32, Variant(4294967295.0), Variant(4294967295u), {0xFF, 0xFF, 0xFF, 0xFF}},
      {mtcUInt64, Variant(UINT64_MAX), Variant(UINT64_MAX), {}},
      {mtcChars, Variant("Y"), Variant("Y"), {'Y'}},
      {mtcDouble, Variant(1.25), Variant(1.25), {}},
      {mtcCurrency, Variant(1.5), Variant::Currency(15000), {0x98, 0x3A, 0, 0, 0, 0, 0, 0}},
      {mtcDateTime, Variant("2023-03-15 12:00"), Variant::DateTime(45000.5), {}},
      {mtcDate, Variant::DateTime(45000.75), Variant::Date(45000), {}},
      {mtcTime, Variant::DateTime(45000.75), Variant::Time(0.75), {}},
      {mtcString, Variant(12), Variant("12"), {'1', '2'}},
      {mtcMemo, Variant("\xD0\x96"), Variant("\xD0\x96"), {0xD0, 0x96}},
      {mtcFixed, Variant("-1.50"), Variant(TFixed{-15, 1}), {}},
  };
  // Columns are named C0, C1 and so on in case order, so GetItem(i) is the column for cases[i];
  // only the chars column gets a size of 1, and the others pass 0.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    cols.Add("C" + std::to_string(i), cases[i].type, cases[i].type == mtcChars ? 1 : 0);
  // A freshly appended row has every cell null, which the loop checks before writing each column.
  TMdsRecord* r = t.Append(t.NewRow());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const TMdsColumn* col = cols.GetItem(static_cast<int>(i));
    const void* p = nullptr;
    std::size_t len = 0;
    EXPECT_TRUE(r->GetIsNullC(col));
    // GetDataP reports false for a null cell and leaves p and len unset.
    EXPECT_FALSE(r->GetDataP(col, p, len));
    r->SetDataC(col, c.in);
    Variant got = r->GetDataC(col);
    // Equality alone is not enough, because the kind must match as well; for example, an input of
    // 255 comes back as unsigned 255u from a UInt8 column.
    EXPECT_TRUE(VarEqual(got, c.out)) << "type " << c.type << ": " << VarToStr(got);
    EXPECT_EQ(got.Kind(), c.out.Kind()) << "type " << c.type;
    ASSERT_TRUE(r->GetDataP(col, p, len)) << "type " << c.type;
    if (!c.raw.empty()) {
      ASSERT_EQ(len, c.raw.size()) << "type " << c.type;
      EXPECT_EQ(std::memcmp(p, c.raw.data(), len), 0) << "type " << c.type;
    }
    // Writing Null makes the cell null again, so every column is left null after its case.
    r->SetDataC(col, Variant::Null());
    EXPECT_TRUE(r->GetIsNullC(col)) << "type " << c.type;
  }
}

TEST(MdsRecords, RefuseValuesTheColumnCannotHoldAndKeepTheCell) {
  TMdsTable t("T");
  TMdsColumn* i8 = t.GetColumns().Add("I8", mtcInt8);
  TMdsColumn* u32 = t.GetColumns().Add("U32", mtcUInt32);
  TMdsColumn* ch = t.GetColumns().Add("CH", mtcChars, 2);
  TMdsColumn* num = t.GetColumns().Add("NUM", mtcDouble);
  TMdsRecord* r = t.Append(t.NewRow());
  // Each cell starts non-null, so the unchanged-cell check below compares against a real value.
  r->SetDataC(i8, 5);
  r->SetDataC(u32, 7);
  r->SetDataC(ch, "ab");
  r->SetDataC(num, 1.0);
  struct Case {
    TMdsColumn* col;
    Variant value;
    const char* id;
  } cases[] = {
      {i8, Variant(300), "CannotConvertValue"},  // never wrapped to 44
      {i8, Variant(-129), "CannotConvertValue"},
      {u32, Variant(-1), "CannotConvertValue"},  // never wrapped to 4294967295
      {u32, Variant(4294967296.0), "CannotConvertValue"},
      {ch, Variant("abc"), "ValueTooLong"},
      {num, Variant("abc"), "CannotConvertValue"},
      {num, Variant::Array({1}), "CannotConvertValue"},
  };
  for (const auto& c : cases) {
    // The value is captured before the bad write to show that a refused conversion leaves the cell
    // untouched.
    Variant before = r->GetDataC(c.col);
    try {
      r->SetDataC(c.col, c.value);
      ADD_FAILURE() << c.col->GetName() << ": no error";
    } catch (const EMdsError& e) {
      EXPECT_EQ(e.Id(), c.id) << c.col->GetName();
    }
    EXPECT_TRUE(VarEqual(r->GetDataC(c.col), before)) << c.col->GetName();
    // A refused write must not leave the record in edit mode, because a later Post or Cancel would
    // otherwise act on a stale edit.
    EXPECT_FALSE(r->IsEditing());
  }
  // A fixed-length column counts characters, not bytes.
  r->SetDataC(ch, "\xD0\x96\xD0\x96");
  EXPECT_EQ(r->GetDataC(ch).AsText(), "\xD0\x96\xD0\x96");
}

// With mcaZeroIsNull, reads treat zero (or an empty string) as null, while the stored bytes keep
// the zero.
TEST(MdsRecords, ZeroCountsAsNullWithTheAttribute) {
  TMdsTable t("T");
  TMdsColumn* n = t.GetColumns().Add("N", mtcInt32);
  TMdsColumn* s = t.GetColumns().Add("S", mtcString);
  n->SetAttribute(mcaZeroIsNull);
  s->SetAttribute(mcaZeroIsNull);
  TMdsRecord* r = t.Append(t.NewRow());
  r->SetDataC(n, 0);
  r->SetDataC(s, "");
  EXPECT_TRUE(r->GetIsNullC(n));
  EXPECT_TRUE(r->GetDataC(n).IsNull());
  EXPECT_EQ(r->Format(n), "");
  EXPECT_TRUE(r->GetIsNullC(s));
  const void* p = nullptr;
  std::size_t len = 0;
  EXPECT_TRUE(r->GetDataP(n, p, len));  // the raw cell still holds the zero
  // Any nonzero value is read as a value again.
  r->SetDataC(n, 3);
  EXPECT_FALSE(r->GetIsNullC(n));
}

// Nine columns are added after twenty rows exist, and every existing cell must keep its value
// while each new cell reads as null.
TEST(MdsColumns, AddedToATableWithRowsAppearNullInEveryRow) {
  TMdsTable t("T");
  TMdsColumn* a = t.GetColumns().Add("A", mtcInt32);
  TMdsColumn* txt = t.GetColumns().Add("TXT", mtcString);
  std::vector<TMdsRecord*> rows;
  for (int i = 0; i < 20; ++i) {
    auto r = t.NewRow();
    r->SetDataC(a, i);
    r->SetDataC(txt, "row " + std::to_string(i));
    rows.push_back(t.Append(std::move(r)));
  }
  auto early = t.NewRow();  // made before the columns below
  early->SetDataC(a, 100);
  // The log is attached only now, so the nine notices counted below come from the Add calls and
  // nothing earlier.
  EventLog log(t.GetDefaultView());
  std::vector<TMdsColumn*> added;
  for (int k = 0; k < 9; ++k)
    added.push_back(t.GetColumns().Add("X" + std::to_string(k), mtcDouble));
  // Each Add sends one ColumnsChanged notice for display, so nine adds give nine notices.
  EXPECT_EQ(log.Count(mveColumnsChanged, true), 9);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(rows[static_cast<std::size_t>(i)]->GetDataC(a).AsInt64(), i);
    EXPECT_EQ(rows[static_cast<std::size_t>(i)]->GetDataC(txt).AsText(),
              "row " + std::to_string(i));
    for (TMdsColumn* c : added) EXPECT_TRUE(rows[static_cast<std::size_t>(i)]->GetIsNullC(c));
  }
  rows[3]->SetDataC(added[8], 2.5);
  EXPECT_DOUBLE_EQ(rows[3]->GetDataC(added[8]).AsDouble(), 2.5);
  // The record made before the columns takes them too.
  EXPECT_TRUE(early->GetIsNullC(added[0]));
  early->SetDataC(added[0], 1.0);
  // The row made before the new columns keeps both its old value and the value written into a new
  // column when it is appended.
  TMdsRecord* appended = t.Append(std::move(early));
  EXPECT_EQ(appended->GetDataC(a).AsInt64(), 100);
  EXPECT_DOUBLE_EQ(appended->GetDataC(added[0]).AsDouble(), 1.0);
  // Twenty rows plus the early one gives 21.
  EXPECT_EQ(t.GetDefaultView()->GetRecordCount(), 21);
}

TEST(MdsKeys, AreUniqueAndFoundInLogarithmicIndex) {
  TMdsTable t("T");
  TMdsColumn* board = t.GetColumns().Add("BOARD", mtcString);
  TMdsColumn* code = t.GetColumns().Add("CODE", mtcString);
  TMdsColumn* price = t.GetColumns().Add("PRICE", mtcDouble);
  // The key list is matched without regard to case and with spaces trimmed, and it is stored in
  // canonical form as "BOARD,CODE".
  t.SetPrimaryKey("board, CODE");
  EXPECT_EQ(t.GetPrimaryKey(), "BOARD,CODE");
  auto add = [&](const char* b, const char* c, double p) {
    auto r = t.NewRow();
    r->SetDataC(board, b);
    r->SetDataC(code, c);
    r->SetDataC(price, p);
    return t.Append(std::move(r));
  };
  TMdsRecord* sber = add("TQBR", "SBER", 250);
  add("TQBR", "GAZP", 160);
  add("SMAL", "SBER", 251);

  auto dup = t.NewRow();
  dup->SetDataC(board, "TQBR");
  dup->SetDataC(code, "SBER");
  try {
    t.Append(std::move(dup));
    ADD_FAILURE() << "duplicate key appended";
  } catch (const EMdsError& e) {
    EXPECT_EQ(e.Id(), "KeyViolation");
  }
  ASSERT_NE(dup, nullptr);  // still the caller's
  EXPECT_EQ(t.GetRecordCount(), 3);

  // Changing a key onto another record's key is refused and leaves the record.
  EXPECT_THROW(sber->SetDataC(board, "SMAL"), EMdsError);
  EXPECT_EQ(sber->GetDataC(board).AsText(), "TQBR");
  // A refused key change on a direct write leaves no pending edit behind.
  EXPECT_FALSE(sber->IsEditing());

  EXPECT_EQ(t.FindKey(std::vector<Variant>{"SMAL", "SBER"})->GetDataC(price).AsDouble(), 251);
  EXPECT_EQ(t.FindKey(std::vector<Variant>{"SMAL", "GAZP"}), nullptr);
  // A partial key with fewer values than key columns matches nothing.
  EXPECT_EQ(t.FindKey(std::vector<Variant>{"SMAL"}), nullptr);

  // The default view follows the key.
  std::vector<std::string> order;
  // The default view follows key order: board first (SMAL before TQBR), then code (GAZP before
  // SBER).
  for (TMdsRecord* r : t.GetDefaultView()->GetRecords())
    order.push_back(r->Format(board) + "/" + r->Format(code));
  EXPECT_EQ(order, (std::vector<std::string>{"SMAL/SBER", "TQBR/GAZP", "TQBR/SBER"}));

  // A key that the rows do not satisfy is refused and the old key stays.
  try {
    // CODE alone is not unique, because SBER appears on both boards, so the new key is refused and
    // the old one remains.
    t.SetPrimaryKey("CODE");
    ADD_FAILURE() << "duplicate keys accepted";
  } catch (const EMdsError& e) {
    EXPECT_EQ(e.Id(), "DuplicateKeys");
  }
  EXPECT_EQ(t.GetPrimaryKey(), "BOARD,CODE");

  // BOARD is the leading key column, so its matches come back in key order and GAZP is first.
  auto byBoard = t.SelectA("BOARD", std::vector<Variant>{"TQBR"});
  ASSERT_EQ(byBoard.size(), 2u);
  EXPECT_EQ(byBoard[0]->Format(code), "GAZP");
  auto byCode = t.SelectA("CODE", std::vector<Variant>{"SBER"});  // not indexed
  ASSERT_EQ(byCode.size(), 2u);
  EXPECT_EQ(byCode[0]->Format(board), "SMAL");
  // A value that cannot convert to the column type selects nothing rather than throwing.
  EXPECT_TRUE(t.SelectA("PRICE", std::vector<Variant>{"not a number"}).empty());
}

// The model is a std::map holding the same key to value pairs that the table should hold.
TEST(MdsKeys, LookupsFollowAppendsDeletesKeyChangesAndClear) {
  // Thousands of changes against a plain model: every key the model holds
  // is found with its record, every key it lacks is not, and an equal key
  // is refused however it was reached (-0 equals 0, NaN equals NaN).
  TMdsTable t("T");
  TMdsColumn* code = t.GetColumns().Add("CODE", mtcString);
  TMdsColumn* num = t.GetColumns().Add("NUM", mtcDouble);
  TMdsColumn* flag = t.GetColumns().Add("FLAG", mtcBoolean);
  TMdsColumn* val = t.GetColumns().Add("VAL", mtcInt32);
  t.SetPrimaryKey("CODE,NUM,FLAG");
  struct Key {
    std::string c;
    double n;
    bool f;
    bool operator<(const Key& o) const {
      if (c != o.c) return c < o.c;
      // Keys made by randomKey never contain NaN, so this ordering is strict and std::map can use
      // it.
      if (n != o.n) return n < o.n;
      return f < o.f;
    }
  };
  auto values = [](const Key& k) { return std::vector<Variant>{k.c, k.n, k.f}; };
  std::map<Key, int> model;
  // A fixed seed makes the run the same every time, so a failing step number can be replayed; the
  // high bits of the state are reduced modulo bound.
  std::uint64_t seed = 12345;
  auto next = [&](std::uint64_t bound) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (seed >> 33) % bound;
  };
  // The key space is 2 prefixes × 300 numbers × 3 NUM values × 2 flags = 3600 keys, so repeats and
  // collisions are frequent over 6000 steps.
  auto randomKey = [&] {
    // Long codes live outside the cell; short ones inside it.
    std::string c = next(5) == 0 ? "A-LONG-SECURITY-CODE-" : "C";
    c += std::to_string(next(300));
    return Key{c, static_cast<double>(next(3)), next(2) == 1};
  };
  int added = 0;
  for (int step = 0; step < 6000; ++step) {
    const Key k = randomKey();
    TMdsRecord* held = t.FindKey(values(k));
    const auto it = model.find(k);
    ASSERT_EQ(held != nullptr, it != model.end()) << "step " << step;
    if (held) {
      ASSERT_EQ(held->GetDataC(val).AsInt64(), it->second);
    }
    // Values 0 and 1 append, 2 deletes and 3 re-keys, so about half the steps try an append.
    switch (next(4)) {
      case 0:
      case 1: {  // append
        auto r = t.NewRow();
        r->SetDataC(code, k.c);
        r->SetDataC(num, k.n);
        r->SetDataC(flag, k.f);
        r->SetDataC(val, step);
        // The key is already present, so Append must refuse it and the model stays unchanged.
        if (held) {
          EXPECT_THROW(t.Append(std::move(r)), EMdsError);
        } else {
          t.Append(std::move(r));
          model[k] = step;
          ++added;
        }
        break;
      }
      case 2:  // delete
        if (held) {
          t.Delete(held);
          model.erase(it);
        }
        break;
      // If the target key is held by some record, Post must fail. If the target equals the
      // record's own key, Post is not checked and the edit is simply cancelled.
      default: {  // move a record to another key
        if (!held) break;
        const Key to = randomKey();
        held->Edit();
        held->SetDataC(code, to.c);
        held->SetDataC(num, to.n);
        held->SetDataC(flag, to.f);
        if (model.count(to)) {
          if (to.c != k.c || to.n != k.n || to.f != k.f) {
            EXPECT_THROW(held->Post(), EMdsError);
          }
          held->Cancel();
          break;
        }
        // The record keeps its VAL under the new key, so the model moves the value from k to the
        // target key.
        held->Post();
        model[to] = it->second;
        model.erase(k);
      }
    }
    // Clearing midway checks that the index is emptied and then rebuilt correctly by the steps
    // that follow.
    if (step == 3000) {
      t.Clear();
      model.clear();
    }
  }
  // The check confirms that the random walk really exercised appends.
  EXPECT_GT(added, 1000);
  EXPECT_EQ(t.GetRecordCount(), static_cast<int>(model.size()));
  for (const auto& [k, v] : model) {
    const TMdsRecord* r = t.FindKey(values(k));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->GetDataC(val).AsInt64(), v);
  }

  // The helper returns a row that is not yet appended, so the caller decides whether it goes into
  // the table.
  auto row = [&](double n) {
    auto r = t.NewRow();
    r->SetDataC(code, "Z");
    r->SetDataC(num, n);
    r->SetDataC(flag, true);
    return r;
  };
  t.Append(row(0.0));
  // A key of -0.0 compares equal to 0.0, so the append is refused and the lookup finds the stored
  // 0.0 record.
  EXPECT_THROW(t.Append(row(-0.0)), EMdsError);
  EXPECT_NE(t.FindKey(std::vector<Variant>{"Z", -0.0, true}), nullptr);
  TMdsRecord* nan = t.Append(row(std::nan("")));
  // NaN keys compare equal to each other whatever their sign or payload, so a second NaN is
  // refused and nan("1") finds the first.
  EXPECT_THROW(t.Append(row(-std::nan(""))), EMdsError);
  EXPECT_EQ(t.FindKey(std::vector<Variant>{"Z", std::nan("1"), true}), nan);

  // The key of a row, read in place: another record holding it, never the
  // row itself; a pending edit counts, as Post would check it.
  auto probe = row(0.0);
  // The probe is never appended; FindKeyOf reads its key in place and returns the stored record
  // with the same key.
  TMdsRecord* zero = t.FindKeyOf(probe.get());
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(zero->GetDataC(num).AsDouble(), 0.0);
  // A record is never reported as matching itself.
  EXPECT_EQ(t.FindKeyOf(zero), nullptr);
  zero->Edit();
  zero->SetDataC(num, std::nan(""));
  // The pending NaN edit is used for the lookup, as Post would use it, so the NaN record is found.
  EXPECT_EQ(t.FindKeyOf(zero), nan);
  zero->Cancel();
  probe->SetDataC(num, 7.0);
  EXPECT_EQ(t.FindKeyOf(probe.get()), nullptr);
  TMdsTable other("O");
  // A table with no records finds nothing, even for a record owned by another table.
  EXPECT_EQ(other.FindKeyOf(zero), nullptr);
}

TEST(MdsRecords, EditKeepsChangesApartUntilPost) {
  TMdsTable t("T");
  TMdsColumn* a = t.GetColumns().Add("A", mtcInt32);
  for (int i = 0; i < 3; ++i) {
    auto r = t.NewRow();
    r->SetDataC(a, i * 10);
    t.Append(std::move(r));
  }
  // The view is ordered by A, giving 0, 10 and 20 at indexes 0, 1 and 2.
  TMdsView view(&t);
  view.SetOrderBy("A");
  view.Open();
  EventLog log(&view);
  TMdsRecord* first = view.GetRecords().Item(0);
  first->Edit();
  first->SetDataC(a, 25);
  EXPECT_EQ(first->GetDataC(a).AsInt64(), 25);  // the editor sees the new value
  EXPECT_EQ(view.IndexOf(first), 0);            // views see the posted one
  // A pending edit sends no view events.
  EXPECT_TRUE(log.events.empty());
  first->Cancel();
  EXPECT_EQ(first->GetDataC(a).AsInt64(), 0);

  first->Edit();
  first->SetDataC(a, 25);
  first->Post();
  // After Post, 25 sorts after 10 and 20, so the record moves from index 0 to 2, which is one
  // mveMoved event with those indexes.
  EXPECT_EQ(view.IndexOf(first), 2);
  ASSERT_EQ(log.events.size(), 1u);
  EXPECT_EQ(log.events[0].Kind, mveMoved);
  EXPECT_EQ(log.events[0].OldIndex, 0);
  EXPECT_EQ(log.events[0].NewIndex, 2);
}

TEST(MdsBatching, OneDisplayNoticeAtTheOutermostUnlockAlsoWhenTheBatchFails) {
  TMdsTable t("T");
  TMdsColumn* a = t.GetColumns().Add("A", mtcInt32);
  t.SetPrimaryKey("A");
  TMdsView other(&t);  // a view with no changes in the batch gets no notice
  other.SetFilter(nullptr);
  other.Open();
  EventLog log(t.GetDefaultView());
  EventLog quiet(&other);
  auto add = [&](int v) {
    auto r = t.NewRow();
    r->SetDataC(a, v);
    t.Append(std::move(r));
  };
  {
    // The guards nest, and only the outermost unlock sends the single reload notice.
    TMdsTable::TFreezeGuard outer(t);
    add(1);
    {
      TMdsTable::TFreezeGuard inner(t);
      add(2);
      add(3);
    }
    EXPECT_EQ(log.Count(mveReloaded, true), 0);  // the inner unlock says nothing
    // The delete happens inside the outer batch, so it too is marked not for display.
    t.Delete(t.FindKey(std::vector<Variant>{2}));
  }
  EXPECT_EQ(log.Count(mveReloaded, true), 1);
  EXPECT_EQ(log.Count(mveInserted, true), 0);  // every record event was not for display
  // Three inserts (1, 2 and 3) and one delete were reported, each marked not for display.
  EXPECT_EQ(log.Count(mveInserted, false), 3);
  EXPECT_EQ(log.Count(mveDeleted, false), 1);

  // A batch that fails half-way still ends with its one notice.
  log.events.clear();
  // The guard's destructor unlocks during stack unwinding, so the table is thawed and the reload
  // is still sent after add(1) throws.
  try {
    TMdsTable::TFreezeGuard guard(t);
    add(10);
    add(1);  // key violation
    add(11);
  } catch (const EMdsError&) {
  }
  EXPECT_FALSE(t.IsFrozen());
  EXPECT_EQ(log.Count(mveReloaded, true), 1);
  // Rows 1, 3 and 10 remain, because add(11) never ran.
  EXPECT_EQ(t.GetRecordCount(), 3);

  // A batch without changes sends nothing; extra unlocks are ignored.
  log.events.clear();
  t.FreezeControls();
  t.UnlockControls();
  t.UnlockControls();
  EXPECT_TRUE(log.events.empty());
  // The second view got one reload for each of the two batches with changes and none for the empty
  // batch.
  EXPECT_EQ(quiet.Count(mveReloaded, true), 2);  // the other view saw both batches too
}

// A receiver that unregisters itself (and, once, the next receiver) while
// being told.
struct Receiver final : IMdsSexton {
  std::function<void(Receiver&, TMdsSubject*)> onNotice;
  std::vector<TMdsSubject*> heard;
  void SubjectDestroyed(TMdsSubject* subject) override {
    heard.push_back(subject);
    if (onNotice) onNotice(*this, subject);
  }
};

TEST(MdsNotices, TellEveryReceiverOnceWhileTheSubjectIsIntact) {
  auto table = std::make_unique<TMdsTable>("T");
  TMdsTable* t = table.get();
  TMdsColumn* a = t->GetColumns().Add("A", mtcInt32);
  std::vector<TMdsRecord*> recs;
  for (int i = 0; i < 4; ++i) {
    auto r = t->NewRow();
    r->SetDataC(a, i);
    recs.push_back(t->Append(std::move(r)));
  }
  Receiver selfRemoving, removedByOther, plain;
  int valueSeen = -1;
  // The record is still readable while being told. The receiver removes itself and the next
  // receiver during the notice, and the walk must cope with both removals.
  selfRemoving.onNotice = [&](Receiver& me, TMdsSubject* s) {
    valueSeen = static_cast<int>(static_cast<TMdsRecord*>(s)->GetDataC(a).AsInt64());
    t->RemoveDeacon(&me);
    t->RemoveDeacon(&removedByOther);
  };
  t->AppendDeacon(&selfRemoving);
  t->AppendDeacon(&removedByOther);
  t->AppendDeacon(&plain);
  t->AppendDeacon(&plain);  // registered once

  // Receivers are told in registration order, so removedByOther is removed before its turn and
  // hears nothing.
  t->Delete(recs[1]);
  EXPECT_EQ(valueSeen, 1);
  EXPECT_EQ(selfRemoving.heard.size(), 1u);
  EXPECT_TRUE(removedByOther.heard.empty());
  ASSERT_EQ(plain.heard.size(), 1u);
  EXPECT_EQ(plain.heard[0], recs[1]);

  t->Delete(recs[2]);
  EXPECT_EQ(selfRemoving.heard.size(), 1u);
  EXPECT_EQ(plain.heard.size(), 2u);

  // The table's death: sextons first (the table still whole), then every
  // remaining record to the deacons.
  Receiver sexton;
  std::size_t columnsSeen = 0;
  // The table is still whole when its sextons are told, so its column count can be read, and the
  // sexton unregisters itself during the notice.
  sexton.onNotice = [&](Receiver& me, TMdsSubject* s) {
    columnsSeen = static_cast<std::size_t>(static_cast<TMdsTable*>(s)->GetColumns().Count());
    static_cast<TMdsTable*>(s)->RemoveSexton(&me);
  };
  t->AppendSexton(&sexton);
  TMdsView survivor(t);
  survivor.Open();
  // Destroying the table detaches the view and tells the deacons of each remaining record.
  table.reset();
  ASSERT_EQ(sexton.heard.size(), 1u);
  EXPECT_EQ(sexton.heard[0], t);
  EXPECT_EQ(columnsSeen, 1u);
  // plain hears two deletes plus the two records still present (values 0 and 3), four notices in
  // all.
  EXPECT_EQ(plain.heard.size(), 4u);
  EXPECT_EQ(survivor.GetTable(), nullptr);
  EXPECT_FALSE(survivor.GetOpen());
  EXPECT_EQ(survivor.GetRecordCount(), 0);
}

TEST(MdsStores, OwnTablesByName) {
  // Store names are registered in the global Stores() and matched without regard to case, so
  // creating "Dynamic" collides with "DYNAMIC".
  TMdsStore* store = TMdsStore::Create("DYNAMIC");
  EXPECT_EQ(Stores().Find("dynamic"), store);
  EXPECT_THROW(TMdsStore::Create("Dynamic"), EMdsError);
  EXPECT_THROW(Stores().GetStore("NONE"), EMdsError);
  TMdsTable* hist = store->Add("DYN_SECHIST");
  EXPECT_EQ(store->Find("dyn_sechist"), hist);
  EXPECT_EQ(hist->GetStore(), store);
  EXPECT_THROW(store->Add("DYN_SECHIST"), EMdsError);
  EXPECT_THROW(store->GetTable("OTHER"), EMdsError);
  Receiver sexton;
  hist->AppendSexton(&sexton);
  // Removing a table from its store tells its sextons once and unregisters its name.
  store->Remove(hist);
  EXPECT_EQ(sexton.heard.size(), 1u);
  EXPECT_EQ(store->Find("DYN_SECHIST"), nullptr);
  Stores().Remove(store);
  EXPECT_EQ(Stores().Find("DYNAMIC"), nullptr);
}

TEST(MdsTables, ClearTellsDeaconsAndEmptiesViews) {
  TMdsTable t("T");
  TMdsColumn* a = t.GetColumns().Add("A", mtcInt32);
  for (int i = 0; i < 5; ++i) {
    auto r = t.NewRow();
    r->SetDataC(a, i);
    t.Append(std::move(r));
  }
  Receiver deacon;
  t.AppendDeacon(&deacon);
  EventLog log(t.GetDefaultView());
  int stateDuringReload = -1;
  // The probe records the default view's change state while the reload notice is delivered, to
  // compare it with the state afterwards.
  TMdsFunctionLink probe([&](const TMdsViewEvent& e) {
    if (e.Kind == mveReloaded) stateDuringReload = t.GetDefaultView()->GetChangeState();
  });
  probe.SetView(t.GetDefaultView());
  t.Clear();
  // Clear tells the deacon about each of the five records, keeps the columns and leaves the view
  // empty after one reload notice.
  EXPECT_EQ(deacon.heard.size(), 5u);
  EXPECT_EQ(t.GetRecordCount(), 0);
  EXPECT_EQ(t.GetDefaultView()->GetRecordCount(), 0);
  EXPECT_EQ(log.Count(mveReloaded, true), 1);
  EXPECT_EQ(stateDuringReload, 2);
  EXPECT_EQ(t.GetDefaultView()->GetChangeState(), 0);
  EXPECT_EQ(t.GetColumns().Count(), 1);
}

}  // namespace
}  // namespace tarvo
