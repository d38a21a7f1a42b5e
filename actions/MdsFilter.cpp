/*
 * Compiles filter parameters into per-column tests and matches table records against them.
 * TParamsFilter::Setup splits each parameter's name on ';' into columns, builds one TColumnTest
 * per column with CompileTest, works out how a null cell fares with NullOutcome, and picks a test
 * function with ChooseTest. TCustomFilter::Match then requires every element to pass. Within an
 * element any column may pass, except for prNS, where every column must. Integer-like columns
 * compare against exact 128-bit intervals, and text lists use the sorted TByteOrderStringList.
 * TMdsFilter holds the active flag and the parameters, batches change notices between EnterChanges
 * and LeaveChanges, and builds a TParamsFilter in Compile.
 */
#include "actions/MdsFilter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/core/Text.h"

namespace tarvo {

namespace {

using i128 = __int128;
using Kind = TColumnTest::Kind;

// --- exact numbers for integer columns ------------------------------------------------

// A number as its floor and whether it is an integer; magnitudes far beyond
// 64 bits saturate (they compare the same against every cell).
struct ExactNum {
  // The floor of the number, so -2.5 is stored as -3 with integral false, and 7 as 7 with integral
  // true.
  i128 floorV = 0;
  bool integral = true;
};

// 2^100 lies beyond every 64-bit cell, so a saturated value still lands on the correct side of
// every domain bound.
constexpr i128 kSaturate = static_cast<i128>(1) << 100;

// 10^n by repeated multiplication; n is the decimal scale, which is 4 for currency.
i128 Pow10(int n) {
  i128 r = 1;
  for (int i = 0; i < n; ++i) r *= 10;
  return r;
}

// Floors m / 10^scale. For m = -12345 and scale 2, q = -123 and r = -45, so q becomes -124 (the
// floor of -123.45) and integral is false. A scale of zero or less takes m unchanged.
ExactNum FromScaled(i128 m, int scale) {
  ExactNum n;
  if (scale <= 0) {
    n.floorV = m;
    return n;
  }
  i128 d = Pow10(scale);
  i128 q = m / d, r = m % d;
  if (r < 0) --q;  // floor, not truncation
  n.floorV = q;
  n.integral = r == 0;
  return n;
}

// Returns false for NaN and infinities. Values at or beyond ±1e30 saturate to ±kSaturate;
// otherwise the floor is kept, so 2.5 gives floor 2 with integral false.
bool FromDouble(double d, ExactNum& n) {
  if (!std::isfinite(d)) return false;
  if (d >= 1e30) {
    n.floorV = kSaturate;
    n.integral = true;
    return true;
  }
  if (d <= -1e30) {
    n.floorV = -kSaturate;
    n.integral = true;
    return true;
  }
  // Below 1e30 in magnitude the floor fits in 128 bits, so the cast keeps its value.
  double f = std::floor(d);
  n.floorV = static_cast<i128>(f);
  n.integral = f == d;
  return true;
}

// false when the value is no number.
bool ToExact(const Variant& v, ExactNum& n) {
  // Maps each variant kind to an exact number. Currency is taken as an integer mantissa with four
  // decimals. Floating and date kinds go through FromDouble.
  switch (v.Kind()) {
    case TVarKind::Boolean:
      n = ExactNum{v.BooleanValue() ? 1 : 0, true};
      return true;
    case TVarKind::Int:
      n = ExactNum{v.IntValue(), true};
      return true;
    case TVarKind::UInt:
      n = ExactNum{static_cast<i128>(v.UIntValue()), true};
      return true;
    case TVarKind::Currency:
      n = FromScaled(v.IntValue(), 4);
      return true;
    case TVarKind::Fixed:
      n = FromScaled(v.FixedValue().mantissa, v.FixedValue().scale);
      return true;
    case TVarKind::Double:
    case TVarKind::DateTime:
    case TVarKind::Date:
    case TVarKind::Time:
      return FromDouble(v.DoubleValue(), n);
    // Text is first tried as an exact decimal. Only if that fails is it trimmed and read as a
    // double, which handles exponent forms.
    case TVarKind::Text: {
      TFixed f;
      if (TFixed::TryParse(v.TextValue(), f)) {
        n = FromScaled(f.mantissa, f.scale);
        return true;
      }
      std::string_view t = platform::TrimView(v.TextValue());
      // A leading '+' is removed, because from_chars does not accept it.
      if (!t.empty() && t.front() == '+') t.remove_prefix(1);
      double d;
      auto res = std::from_chars(t.data(), t.data() + t.size(), d);
      // The whole trimmed text must be consumed, so "12abc" or an empty string is not a number.
      if (t.empty() || res.ec != std::errc() || res.ptr != t.data() + t.size()) return false;
      return FromDouble(d, n);
    }
    default:
      return false;
  }
}

// Raises the conversion error. CompileTest's callers catch it, either to drop a list entry or to
// drop the column.
[[noreturn]] void CannotConvert() {
  MdsError("CannotConvertValue");
}

// The range of a column's cells, as exact integers.
void Domain(int type, i128& lo, i128& hi) {
  switch (type) {
    case mtcInt8:
      lo = INT8_MIN;
      hi = INT8_MAX;
      return;
    case mtcInt16:
      lo = INT16_MIN;
      hi = INT16_MAX;
      return;
    case mtcInt32:
      lo = INT32_MIN;
      hi = INT32_MAX;
      return;
    case mtcInt64:
    case mtcCurrency:
      lo = INT64_MIN;
      hi = INT64_MAX;
      return;
    case mtcUInt8:
      lo = 0;
      hi = UINT8_MAX;
      return;
    case mtcUInt16:
      lo = 0;
      hi = UINT16_MAX;
      return;
    case mtcUInt32:
      lo = 0;
      hi = UINT32_MAX;
      return;
    case mtcUInt64:
      lo = 0;
      hi = static_cast<i128>(UINT64_MAX);
      return;
    case mtcBoolean:
      lo = 0;
      hi = 1;
      return;
    case mtcDate:
    case mtcTime:
      lo = INT32_MIN;
      hi = INT32_MAX;
      return;
    default:
      lo = INT64_MIN;
      hi = INT64_MAX;
      return;
  }
}

// The exact number a Signed/Unsigned column compares a value as. Integer
// columns keep the value as it is; the other types convert as their cells do
// (currency rounds to four decimals, a date keeps its day, a time its
// milliseconds, a Boolean is 0 or 1).
ExactNum ColumnNumber(int type, const Variant& v) {
  ExactNum n;
  switch (type) {
    case mtcCurrency:
      return ExactNum{v.AsCurrency(), true};
    case mtcBoolean:
      return ExactNum{v.AsBoolean() ? 1 : 0, true};
    case mtcDate:
    case mtcTime: {
      TTimeStamp ts;
      if (!TryDateTimeToTimeStamp(v.AsDateTime(), ts)) CannotConvert();
      return ExactNum{type == mtcDate ? ts.Date : ts.Time, true};
    }
    default:
      // Other types need a numeric value; text that is not a number raises.
      if (!ToExact(v, n)) CannotConvert();
      return n;
  }
}

// Null or empty values, an empty text, and a text of one space all count as blank.
bool IsBlank(const Variant& v) {
  if (v.IsEmptyOrNull()) return true;
  return v.Kind() == TVarKind::Text && (v.TextValue().empty() || v.TextValue() == " ");
}

// Text types are checked first, then custom ones. For any other type, "contains" and "not
// contains" compare the cell's displayed text, so they are classed Display before the numeric
// kinds are chosen.
Kind KindOf(int type, TMdsRelation relation) {
  if (IsTextType(type)) return Kind::Text;
  if (type == mtcCustom) return Kind::Custom;
  if (relation == prCS || relation == prNS) return Kind::Display;
  switch (type) {
    case mtcUInt8:
    case mtcUInt16:
    case mtcUInt32:
    case mtcUInt64:
    case mtcBoolean:
      return Kind::Unsigned;
    case mtcDouble:
    case mtcDateTime:
      return Kind::Double;
    case mtcFixed:
      return Kind::Fixed;
    default:
      return Kind::Signed;
  }
}

// Columns are compatible if both share the Text, DateTime or Numeric group, or otherwise have the
// same type code.
bool Compatible(const TMdsColumn* a, const TMdsColumn* b) {
  TMdsTypeGroup ga = TypeGroup(a->GetTypeCode()), gb = TypeGroup(b->GetTypeCode());
  if (ga == gb &&
      (ga == TMdsTypeGroup::Text || ga == TMdsTypeGroup::DateTime || ga == TMdsTypeGroup::Numeric))
    return true;
  return a->GetTypeCode() == b->GetTypeCode();
}

// Sets the interval of a Signed/Unsigned scalar test.
void SetInterval(TColumnTest& t, TMdsRelation rel, const ExactNum& a, const ExactNum& b) {
  // Four times kSaturate, so adding or subtracting one at a saturated end still stays outside
  // every domain.
  const i128 inf = kSaturate * 4;
  // Starts as the empty interval, which any relation not listed below keeps.
  i128 lo = 0, hi = -1;
  auto ceilOf = [](const ExactNum& n) { return n.integral ? n.floorV : n.floorV + 1; };
  switch (rel) {
    case prEQ:
    case prEE:
    case prNE:
      if (a.integral) lo = hi = a.floorV;
      break;
    case prGT:
      lo = a.floorV + 1;
      hi = inf;
      break;
    case prGE:
      lo = ceilOf(a);
      hi = inf;
      break;
    case prLT:
      lo = -inf;
      hi = ceilOf(a) - 1;
      break;
    case prLE:
      lo = -inf;
      hi = a.floorV;
      break;
    case prBW:
      lo = ceilOf(a);
      hi = b.floorV;
      break;
    default:
      break;
  }
  i128 dlo, dhi;
  Domain(t.type, dlo, dhi);
  if (lo < dlo) lo = dlo;
  if (hi > dhi) hi = dhi;
  // prNE uses the prEQ interval, and the test functions invert the result.
  t.negate = rel == prNE;
  t.empty = lo > hi;
  if (t.empty) return;
  // For Unsigned kinds the domain starts at 0, so after clamping lo is never negative and the
  // casts keep the value.
  if (t.kind == Kind::Unsigned) {
    t.ulo = static_cast<std::uint64_t>(lo);
    t.uhi = static_cast<std::uint64_t>(hi);
  } else {
    t.lo = static_cast<std::int64_t>(lo);
    t.hi = static_cast<std::int64_t>(hi);
  }
}

// Compiles the test of one column. Raises when the value cannot be
// converted for the column. isNull reports a value that is missing.
TColumnTest CompileTest(const TMdsColumn* column, const TMdsParam& p, bool& isNull, bool& isEmpty) {
  TColumnTest t;
  t.column = column;
  t.type = column->GetTypeCode();
  const TMdsRelation rel = p.GetRelation();
  const bool list = !p.GetItems().Empty();
  // A list is classed as prEQ, so a list on a number or date never becomes Display.
  t.kind = KindOf(t.type, list ? prEQ : rel);
  // The width tells ReadSigned and ReadUnsigned how many bytes the cell has.
  t.width = static_cast<std::uint8_t>(FixedCellSize(t.type));
  t.zeroIsNull = column->HasAttribute(mcaZeroIsNull);
  isNull = false;
  isEmpty = false;
  if (!IsValidTypeCode(t.type)) CannotConvert();

  if (t.kind == Kind::Custom) {
    const auto& type = column->GetCustomType();
    if (!type) MdsError("NoCustomType", {column->GetName()});
    if (list) {
      std::vector<Variant> values;
      for (int i = 0; i < p.GetItems().Count(); ++i) values.push_back(p.GetItems()[i].GetValue());
      // A list hands all of its values to the custom type at once.
      t.custom = type->FromList(values);
    } else {
      t.custom = p.GetValue().IsEmptyOrNull() ? nullptr : type->FromVariant(p.GetValue());
      // The value is converted before "between" is refused, so a bad value raises first.
      if (rel == prBW) CannotConvert();  // custom values have no "between"
    }
    // A null custom value marks the parameter as missing.
    isNull = t.custom == nullptr;
    return t;
  }

  // In a list, blanks only set isEmpty. Each other entry is converted for the column, and
  // fractional or out-of-range integers are dropped. The vectors are then sorted so TestColumn can
  // binary-search them.
  if (list) {
    const TMdsValues& items = p.GetItems();
    auto strings = std::make_shared<TByteOrderStringList>(column, 0);
    for (int i = 0; i < items.Count(); ++i) {
      const Variant& v = items[i].GetValue();
      if (IsBlank(v)) {
        isEmpty = true;
        continue;
      }
      // An entry the column cannot hold equals no cell: leave it out.
      try {
        switch (t.kind) {
          case Kind::Text:
            strings->Add(v.AsText());
            break;
          case Kind::Signed:
          case Kind::Unsigned: {
            ExactNum n = ColumnNumber(t.type, v);
            i128 lo, hi;
            Domain(t.type, lo, hi);
            if (!n.integral || n.floorV < lo || n.floorV > hi) break;
            if (t.kind == Kind::Unsigned) {
              t.uints.push_back(static_cast<std::uint64_t>(n.floorV));
            } else {
              t.ints.push_back(static_cast<std::int64_t>(n.floorV));
            }
            break;
          }
          case Kind::Double:
            t.doubles.push_back(t.type == mtcDateTime ? v.AsDateTime() : v.AsDouble());
            break;
          case Kind::Fixed:
            t.fixeds.push_back(v.AsFixed());
            break;
          default:
            break;
        }
      } catch (const EMdsError&) {
      }
    }
    // These sorts use the same comparators as the binary searches in TestColumn, which is required
    // for the searches to work.
    std::sort(t.ints.begin(), t.ints.end());
    std::sort(t.uints.begin(), t.uints.end());
    std::sort(t.doubles.begin(), t.doubles.end(),
              [](double a, double b) { return CompareDoubles(a, b) < 0; });
    std::sort(t.fixeds.begin(), t.fixeds.end(),
              [](const TFixed& a, const TFixed& b) { return CompareFixed(a, b) < 0; });
    // strings is kept only for text columns, so a non-null t.strings marks a text list; ChooseTest
    // checks exactly that.
    if (t.kind == Kind::Text) t.strings = std::move(strings);
    return t;
  }

  const Variant& v1 = p.GetValue();
  const Variant& v2 = p.GetAddon();
  const bool between = rel == prBW;
  auto missing = [](const Variant& v) { return v.IsEmptyOrNull(); };
  // An empty text is no value for a text column (it compares as nothing).
  if (missing(v1) || (between && missing(v2)) ||
      (t.kind == Kind::Text && v1.Kind() == TVarKind::Text && v1.TextValue().empty())) {
    // isNull makes TestColumn pass every present cell and decides NullOutcome.
    isNull = true;
    return t;
  }
  switch (t.kind) {
    case Kind::Text:
      t.text1 = v1.AsText();
      if (between) t.text2 = v2.AsText();
      // The searcher is built only for the contains relations, which are the only users of
      // t.searcher on text.
      if (rel == prCS || rel == prNS) t.searcher = std::make_shared<TTextSearcher>(t.text1);
      break;
    case Kind::Display:
      // A Display test searches for the value's text in the cell's text.
      t.text1 = VarToStr(v1);
      t.searcher = std::make_shared<TTextSearcher>(t.text1);
      break;
    case Kind::Signed:
    case Kind::Unsigned: {
      ExactNum a = ColumnNumber(t.type, v1);
      // b is used only for prBW; SetInterval ignores it for every other relation.
      ExactNum b = between ? ColumnNumber(t.type, v2) : ExactNum{};
      SetInterval(t, rel, a, b);
      break;
    }
    case Kind::Double:
      t.d1 = t.type == mtcDateTime ? v1.AsDateTime() : v1.AsDouble();
      if (between) t.d2 = t.type == mtcDateTime ? v2.AsDateTime() : v2.AsDouble();
      break;
    case Kind::Fixed:
      t.f1 = v1.AsFixed();
      if (between) t.f2 = v2.AsFixed();
      break;
    default:
      break;
  }
  return t;
}

// --- matching -------------------------------------------------------------------------------

template <class T>
T Load(const void* p) {
  // memcpy reads cells at any alignment without breaking type-aliasing rules.
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// Any width other than 1, 2 or 4 is read as 8 bytes.
inline std::int64_t ReadSigned(const void* p, std::uint8_t width) {
  switch (width) {
    case 1:
      return Load<std::int8_t>(p);
    case 2:
      return Load<std::int16_t>(p);
    case 4:
      return Load<std::int32_t>(p);
    default:
      return Load<std::int64_t>(p);
  }
}

inline std::uint64_t ReadUnsigned(const void* p, std::uint8_t width) {
  switch (width) {
    case 1:
      return Load<std::uint8_t>(p);
    case 2:
      return Load<std::uint16_t>(p);
    case 4:
      return Load<std::uint32_t>(p);
    default:
      return Load<std::uint64_t>(p);
  }
}

// c is the sign of cell minus the first value, and c2 the sign against the second. For between,
// both ends are included: c >= 0 and c2 <= 0.
inline bool ByRelation(TMdsRelation rel, int c, int c2) {
  switch (rel) {
    case prEQ:
    case prEE:
      return c == 0;
    case prNE:
      return c != 0;
    case prGT:
      return c > 0;
    case prGE:
      return c >= 0;
    case prLT:
      return c < 0;
    case prLE:
      return c <= 0;
    case prBW:
      return c >= 0 && c2 <= 0;
    default:
      return false;
  }
}

// A text cell is zero when it has no bytes, and a custom cell never is. Any other cell is zero
// when all of its bytes are zero.
bool ZeroCell(const TColumnTest& t, const void* p, std::size_t len) {
  if (t.kind == Kind::Text) return len == 0;
  if (t.kind == Kind::Custom) return false;
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < len; ++i)
    if (b[i]) return false;
  return true;
}

// A null cell is decided by the relation and the condition alone.
bool NullOutcome(const TFilterElement& e) {
  switch (e.Relation) {
    case prNE:
      return e.IsList ? !e.IsEmpty : !e.IsNull;
    case prNS:
      return !e.IsNull;
    case prGT:
    case prLT:
    case prNN:
    case prBW:
      return false;
    case prEE:
    case prEN:
      return true;
    default:
      return (e.IsList && e.Relation == prEQ) ? e.IsEmpty : e.IsNull;
  }
}

// The general test: every kind, relation and special case.
bool TestColumn(const TFilterElement& e, const TColumnTest& t, const TMdsRecord& row) {
  const TMdsRelation rel = e.Relation;
  const void* p = nullptr;
  std::size_t len = 0;
  // A cell without data is null, and the precomputed NullPasses decides it.
  if (!row.GetDataP(t.column, p, len)) return e.NullPasses;
  if (rel == prEN || rel == prNN) {
    // A present cell is "empty" only on a zero-is-null column whose cell is zero.
    const bool zero = t.zeroIsNull && ZeroCell(t, p, len);
    return rel == prEN ? zero : !zero;
  }
  // When the parameter has no value, every present cell passes.
  if (e.IsNull) return true;
  // prEE also accepts a cell that counts as null because it is zero.
  if (rel == prEE && t.zeroIsNull && ZeroCell(t, p, len)) return true;

  if (t.kind == Kind::Custom) {
    const IMdsCustomValue* value = BufferToIntf(p, len);
    if (!value || !t.custom) return false;
    // Lists and contains relations go through MatchValue, with partial matching for contains. prNE
    // and prNS invert the result, and a value without the match interface never matches.
    if (e.IsList || rel == prCS || rel == prNS) {
      const auto* matcher = dynamic_cast<const IMdsCustomMatch*>(value);
      const bool m = matcher && matcher->MatchValue(*t.custom, rel == prCS || rel == prNS) != 0;
      return (rel == prNE || rel == prNS) ? !m : m;
    }
    int c = value->Compare(*t.custom);
    // Compare may return any magnitude, so it is reduced to -1, 0 or 1 before ByRelation.
    return ByRelation(rel, c < 0 ? -1 : (c > 0 ? 1 : 0), 0);
  }

  if (e.IsList) {
    bool found = false;
    switch (t.kind) {
      case Kind::Text:
        found = t.strings && t.strings->Contains(p, len);
        break;
      case Kind::Signed:
        found = std::binary_search(t.ints.begin(), t.ints.end(), ReadSigned(p, t.width));
        break;
      case Kind::Unsigned:
        found = std::binary_search(t.uints.begin(), t.uints.end(), ReadUnsigned(p, t.width));
        break;
      case Kind::Double:
        found = std::binary_search(t.doubles.begin(), t.doubles.end(), Load<double>(p),
                                   [](double a, double b) { return CompareDoubles(a, b) < 0; });
        break;
      case Kind::Fixed:
        found = std::binary_search(
            t.fixeds.begin(), t.fixeds.end(), TFixed::FromRaw(p),
            [](const TFixed& a, const TFixed& b) { return CompareFixed(a, b) < 0; });
        break;
      default:
        break;
    }
    // prNE on a list means the cell is in none of the entries.
    return rel == prNE ? !found : found;
  }

  switch (t.kind) {
    case Kind::Text: {
      if (rel == prCS || rel == prNS) {
        const bool found = t.searcher->In(p, len);
        return rel == prCS ? found : !found;
      }
      TMdsCompareOptions opts;
      // Partial comparison is passed on only when the parameter asks for it.
      if (e.Options.Contains(poPartial)) opts.Include(TMdsCompareOption::Partial);
      int c = CompareData(t.type, p, t.text1.data(), len, t.text1.size(), opts);
      // The second comparison is made only for between; otherwise 0 makes ByRelation ignore it.
      int c2 = rel == prBW ? CompareData(t.type, p, t.text2.data(), len, t.text2.size(), opts) : 0;
      return ByRelation(rel, c, c2);
    }
    case Kind::Signed: {
      const std::int64_t v = ReadSigned(p, t.width);
      // An empty interval matches nothing, so negated it matches everything.
      const bool in = !t.empty && t.lo <= v && v <= t.hi;
      return t.negate ? !in : in;
    }
    case Kind::Unsigned: {
      const std::uint64_t v = ReadUnsigned(p, t.width);
      const bool in = !t.empty && t.ulo <= v && v <= t.uhi;
      return t.negate ? !in : in;
    }
    case Kind::Double: {
      const double v = Load<double>(p);
      return ByRelation(rel, CompareDoubles(v, t.d1), rel == prBW ? CompareDoubles(v, t.d2) : 0);
    }
    case Kind::Fixed: {
      const TFixed v = TFixed::FromRaw(p);
      return ByRelation(rel, CompareFixed(v, t.f1), rel == prBW ? CompareFixed(v, t.f2) : 0);
    }
    case Kind::Display: {
      // "contains" on a number or a date asks about its text, as matching a
      // single value does.
      const bool found = t.searcher->In(VarToStr(row.GetDataC(t.column)));
      return rel == prCS ? found : !found;
    }
    default:
      return false;
  }
}

// Fast paths for the common conditions: a value is given, the column does
// not count zero as null, and the relation compares. Each reads the cell
// once and compares without further dispatch.

bool TestSignedScalar(const TFilterElement& e, const TColumnTest& t, const TMdsRecord& row) {
  const void* p = nullptr;
  std::size_t len = 0;
  if (!row.GetDataP(t.column, p, len)) return e.NullPasses;
  const std::int64_t v = ReadSigned(p, t.width);
  return (!t.empty && t.lo <= v && v <= t.hi) != t.negate;
}

bool TestUnsignedScalar(const TFilterElement& e, const TColumnTest& t, const TMdsRecord& row) {
  const void* p = nullptr;
  std::size_t len = 0;
  if (!row.GetDataP(t.column, p, len)) return e.NullPasses;
  const std::uint64_t v = ReadUnsigned(p, t.width);
  return (!t.empty && t.ulo <= v && v <= t.uhi) != t.negate;
}

bool TestDoubleScalar(const TFilterElement& e, const TColumnTest& t, const TMdsRecord& row) {
  const void* p = nullptr;
  std::size_t len = 0;
  if (!row.GetDataP(t.column, p, len)) return e.NullPasses;
  const double v = Load<double>(p);
  if (v != v) return TestColumn(e, t, row);  // NaN: the total order's rules
  // Neither side is NaN here, because ChooseTest excludes NaN bounds and NaN cells return earlier,
  // so plain comparisons give the sign.
  const int c = (v > t.d1) - (v < t.d1);
  const int c2 = e.Relation == prBW ? (v > t.d2) - (v < t.d2) : 0;
  return ByRelation(e.Relation, c, c2);
}

bool TestTextContains(const TFilterElement& e, const TColumnTest& t, const TMdsRecord& row) {
  const void* p = nullptr;
  std::size_t len = 0;
  if (!row.GetDataP(t.column, p, len)) return e.NullPasses;
  // For prCS this returns found; for prNS it returns its inverse.
  return t.searcher->In(p, len) == (e.Relation == prCS);
}

bool TestTextList(const TFilterElement& e, const TColumnTest& t, const TMdsRecord& row) {
  const void* p = nullptr;
  std::size_t len = 0;
  if (!row.GetDataP(t.column, p, len)) return e.NullPasses;
  // Lookup in the sorted list, inverted for prNE.
  return t.strings->Contains(p, len) != (e.Relation == prNE);
}

// Missing values, zero-is-null columns and the empty or null relations always take TestColumn. The
// fast paths only serve a given value and a plain comparison.
TColumnTest::TestFn ChooseTest(const TFilterElement& e, const TColumnTest& t) {
  const TMdsRelation rel = e.Relation;
  if (e.IsNull || t.zeroIsNull || rel == prEN || rel == prNN || rel == prEE) return TestColumn;
  if (e.IsList) return t.kind == Kind::Text && t.strings ? TestTextList : TestColumn;
  switch (t.kind) {
    case Kind::Signed:
      return TestSignedScalar;
    case Kind::Unsigned:
      return TestUnsignedScalar;
    case Kind::Double:
      // A NaN bound needs the total order of CompareDoubles, which only TestColumn applies.
      return std::isnan(t.d1) || std::isnan(t.d2) ? TestColumn : TestDoubleScalar;
    case Kind::Text:
      return (rel == prCS || rel == prNS) ? TestTextContains : TestColumn;
    default:
      return TestColumn;
  }
}

}  // namespace

// --- TByteOrderStringList ------------------------------------------------------------------

int TByteOrderStringList::Compare(std::string_view a, std::string_view b) const noexcept {
  if (fItemSize == 0 || (a.size() == fItemSize && b.size() == fItemSize)) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    int r = n ? std::memcmp(a.data(), b.data(), n) : 0;
    if (r != 0) return r < 0 ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

namespace {

// Packs the first eight bytes big-endian, padded with zeros, so comparing prefixes numerically
// agrees with memcmp on those bytes. "ab" gives 0x6162000000000000.
std::uint64_t BigEndianPrefix(const void* p, std::size_t len) noexcept {
  unsigned char b[8] = {};
  std::memcpy(b, p, len < 8 ? len : 8);
  std::uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

}  // namespace

// Inserts in sorted order and ignores duplicates. fPrefixes stays parallel to fItems, index for
// index.
void TByteOrderStringList::Add(std::string_view value) {
  auto it = std::lower_bound(
      fItems.begin(), fItems.end(), value,
      [this](const std::string& a, std::string_view b) { return Compare(a, b) < 0; });
  if (it != fItems.end() && Compare(*it, value) == 0) return;
  const auto at = it - fItems.begin();
  fItems.insert(it, std::string(value));
  fPrefixes.insert(fPrefixes.begin() + at, BigEndianPrefix(value.data(), value.size()));
}

// Binary search that decides most steps in byte order by the eight-byte prefix. Equal prefixes, or
// a fixed item size, fall back to the full Compare.
bool TByteOrderStringList::Contains(const void* ptr, std::size_t len) const noexcept {
  std::string_view key(static_cast<const char*>(ptr), len);
  // With a fixed item size, entries of another length order by length
  // first: the prefix shortcut holds only for byte order.
  const bool bytes = fItemSize == 0;
  const std::uint64_t prefix = BigEndianPrefix(ptr, len);
  std::size_t lo = 0, hi = fItems.size();
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    int c;
    if (bytes && fPrefixes[mid] != prefix) {
      c = fPrefixes[mid] < prefix ? -1 : 1;
    } else {
      c = Compare(fItems[mid], key);
    }
    if (c == 0) return true;
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return false;
}

// --- TCustomFilter ------------------------------------------------------------------------

TCustomFilter::TCustomFilter(TMdsTable* table) : fTable(table) {
  // Registers with the table so SubjectDestroyed is called when the table goes away.
  if (fTable) fTable->AppendSexton(this);
}

TCustomFilter::~TCustomFilter() {
  Clear();
  // Unregisters, so the table does not call back into a destroyed filter.
  if (fTable) fTable->RemoveSexton(this);
}

// Forgets the table and clears the items; with no items Match then passes every record.
void TCustomFilter::SubjectDestroyed(TMdsSubject* subject) {
  if (subject != fTable) return;
  fTable = nullptr;
  Clear();
}

// Also reports a visible display column when one of the tests is on the lookup key that shows it.
bool TCustomFilter::Contains(const TMdsColumn* column) const noexcept {
  if (!column) return false;
  for (const TFilterElement& e : fItems) {
    for (const TColumnTest& t : e.Tests) {
      if (t.column == column) return true;
      if (t.column->GetIsLookupKey() && t.column->GetLookupDisplay() == column &&
          column->GetVisible())
        return true;
    }
  }
  return false;
}

// No items pass every record, and a record from another table fails.
bool TCustomFilter::Match(const TMdsRecord& row) const noexcept {
  if (fItems.empty()) return true;
  if (row.GetTable() != fTable) return false;
  try {
    for (const TFilterElement& e : fItems) {
      bool pass;
      if (e.Tests.size() == 1) {
        pass = e.Tests[0].test(e, e.Tests[0], row);
      } else if (e.Relation == prNS) {
        pass = true;
        for (const TColumnTest& t : e.Tests)
          if (!t.test(e, t, row)) {
            pass = false;
            break;
          }
      } else {
        pass = false;
        for (const TColumnTest& t : e.Tests)
          if (t.test(e, t, row)) {
            pass = true;
            break;
          }
      }
      if (!pass) return false;
    }
    return true;
  } catch (...) {
    // A custom value whose comparison fails fails the record; matching
    // itself never raises.
    return false;
  }
}

// --- TParamsFilter::Setup ---------------------------------------------------------------------

void TParamsFilter::Setup(const TMdsParams* params) {
  // Setup starts from a cleared list; with no table or disabled parameters, nothing is added.
  Clear();
  if (!fTable || !params || !params->Enabled()) return;
  const TMdsColumns& columns = fTable->GetColumns();
  for (int i = 0; i < params->Count(); ++i) {
    const TMdsParam& p = *params->GetItem(i);
    if (!p.GetEnabled() || !p.Valid()) continue;
    std::vector<std::string> names;
    for (const std::string& piece : platform::SplitString(p.GetName(), ';')) {
      std::string name = platform::Trim(piece);
      if (!name.empty()) names.push_back(std::move(name));
    }
    if (names.empty()) continue;
    const TMdsColumn* first = columns.Find(names[0]);
    // Only the first named column must exist; later names that are not found are skipped.
    if (!first) continue;
    std::vector<const TMdsColumn*> cols{first};
    for (std::size_t k = 1; k < names.size(); ++k)
      if (const TMdsColumn* c = columns.Find(names[k])) cols.push_back(c);

    const TMdsRelation rel = p.GetRelation();
    TFilterElement e;
    e.Relation = rel;
    e.Options = p.GetOptions();
    e.IsList = !p.GetItems().Empty();
    // For scalar parameters and custom lists, a lookup key with a contains or empty relation also
    // tests its display column, placed before the key. Contains then keeps only columns compatible
    // with the first.
    if (!e.IsList || first->GetTypeCode() == mtcCustom) {
      if (first->GetIsLookupKey() && (rel == prCS || rel == prNS || rel == prEN || rel == prNN)) {
        std::vector<const TMdsColumn*> withDisplay;
        for (const TMdsColumn* c : cols) {
          if (const TMdsColumn* d = c->GetLookupDisplay()) withDisplay.push_back(d);
          withDisplay.push_back(c);
        }
        cols = std::move(withDisplay);
      }
      if ((rel == prCS || rel == prNS) && cols.size() > 1) {
        std::vector<const TMdsColumn*> kept{cols[0]};
        for (std::size_t k = 1; k < cols.size(); ++k)
          if (Compatible(cols[0], cols[k])) kept.push_back(cols[k]);
        cols = std::move(kept);
      }
    }
    // Each column gets the value in its own type. The first column must take
    // it, or the parameter is left out; a later column that cannot is
    // dropped, since none of its cells could compare.
    bool ok = true;
    for (std::size_t k = 0; k < cols.size(); ++k) {
      bool isNull = false, isEmpty = false;
      try {
        TColumnTest t = CompileTest(cols[k], p, isNull, isEmpty);
        // The element's null and empty flags come from the first column compiled.
        if (e.Tests.empty()) {
          e.IsNull = isNull;
          e.IsEmpty = isEmpty;
        }
        e.Tests.push_back(std::move(t));
      } catch (const std::exception&) {
        // Failing on the first column drops the whole parameter; failing on a later column only
        // drops that column.
        if (k == 0) {
          ok = false;
          break;
        }
      }
    }
    if (!ok || e.Tests.empty()) continue;
    e.Column = e.Tests[0].column;
    // NullPasses must be set before ChooseTest, because the chosen test functions read it.
    e.NullPasses = NullOutcome(e);
    for (TColumnTest& t : e.Tests) t.test = ChooseTest(e, t);
    // Columns is filled only for elements that span several columns.
    if (e.Tests.size() > 1)
      for (const TColumnTest& t : e.Tests) e.Columns.push_back(t.column);
    fItems.push_back(std::move(e));
  }
}

// --- combinations ----------------------------------------------------------------------------

void TFilterList::Remove(const IMdsRecordFilter* filter) {
  // Removes every entry holding this exact filter pointer.
  fItems.erase(std::remove_if(fItems.begin(), fItems.end(),
                              [filter](const auto& f) { return f.get() == filter; }),
               fItems.end());
}

bool TFilterList::Match(const TMdsRecord& row) const noexcept {
  // Null entries are skipped; an empty list passes every record.
  for (const auto& f : fItems)
    if (f && !f->Match(row)) return false;
  return true;
}

bool TAnyFilterList::Match(const TMdsRecord& row) const noexcept {
  if (fItems.empty()) return true;
  // An empty list passes, but when entries exist at least one must match; null entries never
  // match.
  for (const auto& f : fItems)
    if (f && f->Match(row)) return true;
  return false;
}

TFilterList& TComplexFilter::AllFilters() {
  // Created on first use; Match treats an absent list as passing.
  if (!fAllFilters) fAllFilters = std::make_unique<TFilterList>();
  return *fAllFilters;
}

TAnyFilterList& TComplexFilter::AnyFilters() {
  if (!fAnyFilters) fAnyFilters = std::make_unique<TAnyFilterList>();
  return *fAnyFilters;
}

bool TComplexFilter::Match(const TMdsRecord& row) const noexcept {
  return (!fAllFilters || fAllFilters->Match(row)) && (!fAnyFilters || fAnyFilters->Match(row));
}

// --- TMdsFilter ------------------------------------------------------------------------------

TMdsFilter::TMdsFilter(void* owner) : fOwner(owner) {
  // fQuiet silences the per-parameter notices while SetParams assigns.
  fParams.OnChange = [this](TMdsParams&, TMdsParam*) {
    if (!fQuiet) Changed();
  };
}

TMdsFilter::~TMdsFilter() {
  // The callbacks are cleared so none fire on a filter being destroyed.
  fParams.OnChange = nullptr;
  OnChange = nullptr;
}

void TMdsFilter::Changed() {
  // While changes are held, notices are only counted; LeaveChanges delivers one for them all.
  if (fLockedCount > 0) {
    ++fChangeCount;
    return;
  }
  if (OnChange) OnChange(*this);
}

void TMdsFilter::LeaveChanges() {
  fUIThread.CalledOnValidThread("TMdsFilter::LeaveChanges");
  // A call without a matching EnterChanges is ignored.
  if (fLockedCount <= 0) return;
  if (--fLockedCount == 0 && fChangeCount > 0) {
    fChangeCount = 0;
    Changed();
  }
}

void TMdsFilter::SetActive(bool value) {
  fUIThread.CalledOnValidThread("TMdsFilter::SetActive");
  if (value == fActive) return;
  fActive = value;
  Changed();
}

void TMdsFilter::SetParams(const TMdsParams& params) {
  fUIThread.CalledOnValidThread("TMdsFilter::SetParams");
  // Assigning the filter's own parameters to itself does nothing. fQuiet is reset on failure
  // before rethrowing. One notice is sent at the end, and only if the filter is active.
  if (&params == &fParams) return;
  fQuiet = true;
  try {
    fParams.Assign(params);
  } catch (...) {
    fQuiet = false;
    throw;
  }
  fQuiet = false;
  if (fActive) Changed();
}

void TMdsFilter::Assign(const TMdsFilter& source) {
  fUIThread.CalledOnValidThread("TMdsFilter::Assign");
  if (&source == this) return;
  // Batches both changes, so Assign sends at most one notice; LeaveChanges runs on failure too.
  EnterChanges();
  try {
    SetActive(source.fActive);
    SetParams(source.fParams);
  } catch (...) {
    LeaveChanges();
    throw;
  }
  LeaveChanges();
}

std::shared_ptr<TParamsFilter> TMdsFilter::Compile(TMdsTable* table) const {
  // Returns nullptr when the filter is inactive, has no parameters, or no table is given.
  if (!fActive || !Filled() || !table) return nullptr;
  auto filter = std::make_shared<TParamsFilter>(table);
  filter->Setup(&fParams);
  return filter;
}

std::string TMdsFilter::SaveToText() const {
  // An inactive filter writes no header line, which LoadFromText reads back as inactive.
  std::string out = fActive ? "Active = True\n" : "";
  return out + fParams.SaveToText();
}

void TMdsFilter::LoadFromText(std::string_view text) {
  fUIThread.CalledOnValidThread("TMdsFilter::LoadFromText");
  bool active = false;
  std::string_view rest = text;
  std::string_view head = platform::TrimLeftView(rest);
  // Text starting with "Active" must have a header that reads exactly True or False, or it raises.
  if (head.starts_with("Active")) {
    std::size_t eol = head.find('\n');
    std::string line = platform::Trim(head.substr(0, eol));
    if (line == "Active = True") {
      active = true;
    } else if (line != "Active = False") {
      throw EMdsParamError("Not a filter: " + line);
    }
    rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 1);
  }
  // The text is parsed into scratch first, so a parse error leaves the filter unchanged.
  TMdsParams scratch;
  scratch.LoadFromText(rest);
  EnterChanges();
  try {
    SetActive(active);
    fParams.Assign(scratch);
  } catch (...) {
    LeaveChanges();
    throw;
  }
  LeaveChanges();
}

}  // namespace tarvo
